#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into corpus/<target>/.

The targets read their knobs (exit codes, which files exist, ...) from the
last bytes of an input, as FuzzedDataProvider hands out integers from the
end, and text from the front; these helpers lay seeds out that way.
Inputs found by fuzzing sit beside the seeds in the same folders."""
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def text(s):
    """A string as ConsumeRandomLengthString reads it: backslashes doubled,
    ended by a backslash and another character."""
    return s.replace(b"\\", b"\\\\") + b"\\;"


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def registry():
    cases = [
        ("key", b"HKEY_LOCAL_MACHINE\\SOFTWARE\\Example", 1, b""),
        ("value", b"HKEY_LOCAL_MACHINE\\SOFTWARE\\Example,Version", 1, b"1.0\0"),
        ("data", b"HKEY_CURRENT_USER\\Software\\Vendor, Name ,1.0", 1, b"1.0\0"),
        ("default", b"HKEY_CURRENT_USER\\Software\\Vendor,,text", 2, b"text\0"),
        ("root", b"HKEY_USERS\\", 1, b""),
        ("multi", b"HKEY_CLASSES_ROOT\\x,v,a,b", 7, b"a\0b\0\0"),
        ("dword", b"HKEY_CURRENT_CONFIG\\System,Count", 4, b"\1\0\0\0"),
        ("empty", b"HKEY_LOCAL_MACHINE\\SOFTWARE\\Example,Version,", 1, b""),
        ("case", b"hkey_local_machine\\SOFTWARE", 1, b""),
        ("nozero", b"HKEY_LOCAL_MACHINE\\SOFTWARE,Version,1.0", 1, b"1.0"),
    ]
    for name, reference, kind, value in cases:
        write("registry_reference", name, text(value) + reference + b"\1" + struct.pack("<I", kind))


def command_line():
    cases = [b"setup.exe /s", b"tool -a /b", b"tool /a -b",
             b'"C:\\Program Files\\App\\setup.exe" -q', b'"C:\\Program Files\\App\\setup.exe"',
             b"C:\\Program Files\\App\\setup.exe", b"setup.exe silent", b"my-tool.exe",
             b"notepad /p x.txt", b"pkg.msi /qn", b"msiexec.exe /i pkg.msi", b"pkg.MSI",
             b"C:\\Images\\APPABCDE\\nofound", b"C:\\Images\\APPABCDE\\", b" -q", b'" "']
    for i, line in enumerate(cases):
        # no extra files; candidate i % 9 exists; current folder unchanged
        write("command_line", "%02d" % i, line + b"\0" + struct.pack("<H", 1 << (i % 9)) + b"\0")


def env_expansion():
    cases = [
        ([(b"SystemRoot", b"C:\\windows")], b"%SystemRoot%\\system32\\drivers\\x.sys"),
        ([(b"TEMP", b"C:\\Temp")], b"C:\\%TEMP%\\a.txt"),
        ([], b"%NOSUCHVAR%\\x"),
        ([], b"abc"),
        ([(b"TEMP", b"C:\\Temp")], b"x%TEMP"),
        ([(b"A", b"1"), (b"B", b"%A%")], b"%B%%A%"),
        ([], b"%%rest"),
    ]
    for i, (variables, value) in enumerate(cases):
        front = b"".join(text(n) + text(v) for n, v in variables)
        write("env_expansion", "%02d" % i, front + value + bytes([len(variables)]))


def dta():
    cases = [
        (0, b"[general]\r\ndta=1\r\ndta_full_name=C:\\Images\\DTA\\ABCDE123.dta\r\n"),
        (1, b"dta_full_name1 = C:\\Images\\DTA\\ABCDE124.dta"),
        (2, b";dta_full_name2=C:\\Images\\DTA\\ABCDE125.dta\n; dta_full_name2=x.dta"),
        (3, b"DTA_FULL_NAME3=D:\\x.dta\tdta_full_name4=C:\\dta_full_name\\a.dta"),
        (-1, b"C:\\Images\\DTA\\ABCDE123.dta"),
        (10, b"short.dta"),
    ]
    for i, (index, script) in enumerate(cases):
        write("dta", "%02d" % i, script + struct.pack("<i", index))


FILES = ["setup", "tool", "notepad", "pkg", "logs", "dta1", "appsetup", "flag", "sys",
         "dta2", "appupdate", "noscript"]


def run_input(script, files=(), registry=0, value_type=1, value_data=0, exit_code=0, dta=None):
    mask = 0
    for f in files:
        mask |= 1 << FILES.index(f)
    body = script if dta is None else script + b"\n#dta\n" + dta
    return (body + bytes([value_data, value_type, registry]) + struct.pack("<H", mask) +
            struct.pack("<I", exit_code & 0xFFFFFFFF))


def whole_run():
    example = (b"[general]\nApplication description=Expander driver package\nlogFile=C:\\Logs\n"
               b"show=1\nstepByStep=0\ndta=0\nreboot=1\ntimeout=3\nmaxCmdNum=3\n\n"
               b"[command 1]\ncmd_name=setup.exe /s\n"
               b"checkNoReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Example,Version,1.0\nwait=5\n\n"
               b"[command 2]\ncmd_name=pkg.msi /qn\nwaitFile=%SystemRoot%\\system32\\drivers\\example.sys\n\n"
               b"[command 3]\ncmd_name=errorQuit\ncheckNoFile=%SystemRoot%\\system32\\drivers\\example.sys\n")
    write("whole_run", "example", run_input(example, ["setup", "pkg", "logs"], registry=3))
    write("whole_run", "example-installed",
          run_input(example, ["setup", "pkg", "logs", "sys"], registry=3, exit_code=3010))
    dta_main = (b"[general]\ndta=1\ntimeout=2\nmaxCmdNum=2\n"
                b"dta_full_name=C:\\Images\\DTA\\ABCDE123.dta\n"
                b"dta_full_name1=C:\\Images\\DTA\\FGHIJ456.dta\n"
                b"[command 1]\ncheckFile=%TEMP%\\flag.txt\nwaitReg=HKEY_CURRENT_USER\\Software\\Vendor,,1.0\n"
                b"[command 2]\nwait=1\n")
    dta_file = b"[App]\nDescription=Example application\nExe_File1=setup.exe\nCmdLine1=/s\nExe_File2=update.msi\n"
    write("whole_run", "dta", run_input(dta_main, ["dta1", "dta2", "appsetup", "appupdate", "flag"],
                                        registry=4, value_data=0, dta=dta_file))
    write("whole_run", "dta-missing-key",
          run_input(b"[general]\ndta=1\ndta_full_name1=C:\\Images\\DTA\\ABCDE123.dta\n", ["dta1"]))
    write("whole_run", "dta-none", run_input(b"[general]\ndta=1\n", []))
    write("whole_run", "no-script", run_input(b"", ["noscript"]))
    write("whole_run", "missing-program",
          run_input(b"[general]\nstepByStep=1\n[command 1]\ncmd_name=absent.exe -q\n", []))
    write("whole_run", "gates",
          run_input(b"[general]\nmaxCmdNum=6\n[command 1]\ncmd_name=tool\ncheckFile=C:\\Temp\\flag.txt\n"
                    b"[command 2]\ncmd_name=errorQuit\ncheckFile=C:\\Temp\\none.txt\n"
                    b"[command 3]\ncmd_name=notepad /p x.txt\ncheckReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Example,Version\n"
                    b"[command 4]\ncmd_name=errorquit\ncheckNoReg=HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\n"
                    b"[command 6]\ncmd_name=setup.exe\nwait=2\nwaitFile=C:\\Temp\\never.txt\n",
                    ["tool", "notepad", "setup"], registry=3, value_type=1, value_data=1, exit_code=0xC0000005))


def profile_reader():
    script = (b"[general]\r\nApplication description = \"Expander driver package\"\r\nlogFile=C:\\Logs\r\n"
              b"; maxCmdNum=9\r\n[command 1]\r\ncmd_name='setup.exe /s'\r\nwait=5\r\n"
              b"[Command 1]\r\ncmd_name=second\r\n[App]\nExe_File1=setup.exe\nCmdLine1=" + b"x" * 60 + b"\n")
    cases = [(b"general", b"logFile", b"nofound", 44), (b"GENERAL", b"application description", b"nofound", 44),
             (b"command 1", b"cmd_name", b"nofound", 4), (b"App", b"CmdLine1", b"nofound", 50),
             (b"general", b"maxCmdNum", b"nofound  ", 150), (b"none", b"x", b"default", 3)]
    for i, (section, key, default, size) in enumerate(cases):
        # buffer size byte; the flag byte 0 keeps it
        front = text(section) + text(key) + text(default)
        write("profile_reader", "%02d" % i, front + script + b"\0" + bytes([size]))


def driver_sequence():
    rng = random.Random(13)
    for i, length in enumerate([16, 64, 256, 512, 1024, 2048]):
        write("driver_sequence", "%02d" % i, bytes(rng.randrange(256) for _ in range(length)))


if __name__ == "__main__":
    registry()
    command_line()
    env_expansion()
    dta()
    profile_reader()
    whole_run()
    driver_sequence()
