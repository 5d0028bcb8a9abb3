#!/usr/bin/env python3
"""Checks the built Tarvolin.exe image: a 64-bit GUI program that needs no
DLL beside the system's, carrying the resources users and the run rely on.

    check_image.py OBJDUMP WINDRES Tarvolin.exe A.B.C.D

The last argument is the build's version; the version resource writes it
with a blank after each comma ("1, 0, 1, 5").
"""
import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "shlwapi.dll", "version.dll",
               "msvcrt.dll"}

# Resource texts as windres decompiles them; each must appear as written.
VERSION_BLOCK = """\
1 VERSIONINFO
 FILEVERSION @VERSION@
 PRODUCTVERSION @VERSION@
 FILEFLAGSMASK 0x3f
 FILEOS 0x4
 FILETYPE 0x1
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "000004b0"
    BEGIN
      VALUE "CompanyName", " "
      VALUE "FileDescription", "Tarvolin"
      VALUE "FileVersion", "@VERSION@"
      VALUE "InternalName", "Tarvolin"
      VALUE "LegalCopyright", "Copyright (C) 2006"
      VALUE "OriginalFilename", "Tarvolin.exe"
      VALUE "ProductName", "  Tarvolin"
      VALUE "ProductVersion", "@VERSION@"
    END
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Tarvolin developers"
      VALUE "FileDescription", "Tarvolin MFC Application"
      VALUE "FileVersion", "@VERSION@"
      VALUE "InternalName", "Tarvolin"
      VALUE "LegalCopyright", "Copyright (C) 2006"
      VALUE "OriginalFilename", "Tarvolin.EXE"
      VALUE "ProductName", "Tarvolin Application"
      VALUE "ProductVersion", "@VERSION@"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x0, 1200, 0x409, 1200
  END
END
"""

ABOUT_BOX = """\
100 DIALOG 0, 0, 235, 55
STYLE 0x80c800c0
CAPTION "About Tarvolin"
FONT 8, "MS Sans Serif"
BEGIN
  ICON 128, 65535, 11, 17, 0, 0, 0x50000003
  CONTROL "Lumet Version 1.0", 65535, 130, 0x50000080, 40, 10, 119, 8
  LTEXT "Copyright (C) 2006", 65535, 40, 25, 119, 8, 0x50020000
  DEFPUSHBUTTON "OK", 1, 178, 7, 50, 14, 0x50030001
END
"""

ICON_GROUP = """\
128 14 /* RT_GROUP_ICON */
BEGIN
   0, 1, 4,\t /* Has 4 elements.  */
    /* "width height colors pad", planes, bits, bytes, index.  */
    "\\040\\040\\020\\000", 1, 4, """

FRAGMENTS = {
    "version block": VERSION_BLOCK,
    "About box": ABOUT_BOX,
    "icon 128: 32x32 and 16x16 at 16 colours first": ICON_GROUP,
    "icon 16x16 16 colours": '"\\020\\020\\020\\000", 1, 4, ',
    "icon 32x32 256 colours": '"\\040\\040\\000\\000", 1, 8, ',
    "icon 16x16 256 colours": '"\\020\\020\\000\\000", 1, 8, ',
    "application title": '  57344, "Tarvolin"\n',
    "string 128": '  128, "Tarvolin"\n',
    "idle prompt": '  57345, "Ready"\n',
    "indicators": '  59136, "EXT"\n  59137, "CAP"\n  59138, "NUM"\n  59139, "SCRL"\n'
                  '  59140, "OVR"\n  59141, "REC"\n',
    "toolbar": "128 TOOLBAR 16, 15\nBEGIN\n  BUTTON 57635\n  BUTTON 57634\n  BUTTON 57637\n"
               "  SEPARATOR\n  BUTTON 57607\n  SEPARATOR\n  BUTTON 57664\nEND\n",
    "toolbar bitmap": "128 2 /* RT_BITMAP */",
    "menu": '    MENUITEM "&About Lumet...", 57664\n',
    "accelerators": "128 ACCELERATORS\nBEGIN\n  67, 57634, VIRTKEY, CONTROL\n"
                    "  45, 57634, VIRTKEY, CONTROL\n  86, 57637, VIRTKEY, CONTROL\n"
                    "  45, 57637, VIRTKEY, SHIFT\n  88, 57635, VIRTKEY, CONTROL\n"
                    "  46, 57635, VIRTKEY, SHIFT\n  90, 57643, VIRTKEY, CONTROL\n"
                    "  8, 57643, VIRTKEY, ALT\n  117, 57680, VIRTKEY\n"
                    "  117, 57681, VIRTKEY, SHIFT\nEND\n",
    "manifest": '1 24 /* RT_MANIFEST */\nBEGIN\n'
                '  "<?xml version=""1.0"" encoding=""UTF-8"" standalone=""yes""?>\\n"\n'
                '  "<assembly xmlns=""urn:schemas-microsoft-com:asm.v1"" manifestVersion=""1.0"">\\n"\n'
                '  "</assembly>\\n"\nEND\n',
}


def main(objdump, windres, image, version):
    comma_text = ", ".join(version.split("."))
    fragments = {what: text.replace("@VERSION@", comma_text) for what, text in FRAGMENTS.items()}
    failures = []
    headers = subprocess.run([objdump, "-p", image], check=True, capture_output=True,
                             text=True).stdout
    if "file format pei-x86-64" not in headers:
        failures.append("not a 64-bit PE image")
    if not re.search(r"^Subsystem\s+00000002\s", headers, re.M):
        failures.append("not the Windows GUI subsystem")
    dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
    if not dlls <= SYSTEM_DLLS:
        failures.append(f"imports DLLs that Windows does not ship: {sorted(dlls - SYSTEM_DLLS)}")

    # windres fails on an image without resources; every fragment is then missing.
    resources = subprocess.run([windres, "-i", image, "-O", "rc"], capture_output=True,
                               text=True).stdout
    for what, text in fragments.items():
        if text not in resources:
            failures.append(f"{what}: expected\n{text}")

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
