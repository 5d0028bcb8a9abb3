"""Runs the real Windows binaries under Wine for end-to-end tests.

One `WineSession` per test script: it owns a fresh Wine prefix under the
build directory, an Xvfb display for the message boxes, and the prefix's
wineserver; leaving the session stops all three. Use it from unittest's
module fixtures so that the ~15 s prefix set-up is paid once per script:

    import harness

    def setUpModule():
        global wine
        wine = harness.WineSession("frame")     # names the prefix folder
        wine.start()

    def tearDownModule():
        wine.stop()

    class MissingScript(unittest.TestCase):
        def test_fatal(self):
            folder = wine.program_folder(r"C:\\Apps\\Tarvolin")   # no ini
            wine.remove(harness.DEFAULT_LOG)
            result = wine.run(folder.exe)
            self.assertEqual(result.exit_code, -1)
            self.assertEqual(result.boxes, ["You must provide ..."])
            log = wine.read_bytes(harness.DEFAULT_LOG)     # bytes or None

    if __name__ == "__main__":
        unittest.main()

Environment (ctest sets it for every test_*.py in this folder; the same
list is in the CMake cache variable WINE_TEST_ENVIRONMENT for tests
registered elsewhere):
    TARVOLIN_EXE      the built Tarvolin.exe
    WINE_HELPERS_DIR  the built helper programs (helpers/<name>.c -> <name>.exe)
    WINE_TEST_ROOT    scratch folder in the build tree; prefixes go to
                      <root>/prefixes/<session name>
    WINE_KEEP_PREFIX  set to 1 to keep the prefix after the session (debugging)

API (Windows paths are written as Windows sees them, "C:\\Apps\\x.ini"):
    WineSession(name, display=True)
        .start() / .stop(), or use it as a context manager.
        .prefix                 the prefix folder (Linux path)
        .env()                  environment for running wine in this prefix
        .unix_path(win_path)    Linux path of a C: path (case-insensitive
                                match of existing folders, as Windows does)
        .program_folder(win_folder, ini=None, exe_name="Tarvolin.exe",
                        exe=TARVOLIN_EXE) -> ProgramFolder(win, exe, unix)
                                creates the folder, copies the executable
                                under exe_name, writes Tarvolin.ini (str:
                                line ends become CR LF; bytes: as given)
        .write_file(win_path, content)   str gets CR LF line ends, bytes as is
        .read_bytes(win_path)   the file's bytes, or None when absent
        .remove(win_path)       deletes a file or folder tree if present
        .helper(name)           Linux path of helpers/<name>.exe
        .copy_helper(name, win_path)     places a helper in the prefix, e.g.
                                as "shutdown.exe" beside Tarvolin.exe (the
                                program's own folder is searched first)
        .run(command_line, timeout=120, answer_boxes=True, on_box=None,
             box_title="Tarvolin", cwd=None, extra_env=None,
             debug_channels="", box_icons=False) -> RunResult
                                runs the command line (first token a Windows
                                path) through helpers/run_exit_code.exe and
                                answers every box titled box_title with the
                                space bar, one after the other, until the
                                program ends. on_box(window_id, index) runs
                                before each answer (e.g. to look at the
                                files while the box holds the run).
                                debug_channels adds WINEDEBUG channels
                                ("+relay", ...) to the run's stderr.
                                box_icons=True also records each box's
                                icon (adds +resource; slower output).
        .reg_add(key, name=None, data=None, type="REG_SZ")
                                `wine reg add key /v name /t type /d data /f`;
                                name None adds the key only, "" sets the
                                default value
        .reg_delete(key, name=None)      the key, or one value
        .wine(*args, timeout=120) -> subprocess.CompletedProcess
                                any other wine command (output captured via
                                files, as Wine's background processes keep
                                pipes open)
    RunResult: exit_code (signed 32-bit, -1 for 0xFFFFFFFF), boxes (texts of
        the message boxes in order, from WINEDEBUG=+msgbox), answered (window
        ids answered), stdout, stderr (Wine's output of the whole run, text),
        seconds (wall time), box_icons (with run(box_icons=True): per box
        "exclamation", "hand", "question", "asterisk" or None for no icon).
    DEFAULT_LOG = r"c:\\windows\\temp\\Tarvolin.log"

Facts the harness relies on: without an X display MessageBoxA returns at
once; Wine's X11 driver is set to unmanaged windows (Managed=N) so that a
box closes at once without a window manager; a box is an X window named by
its title; the space bar (not Return) answers it. WINEDEBUG=+msgbox shows
the text of a box only: the title is seen as the X window's name, and the
icon as the system icon (IDI_EXCLAMATION = #7f03, ...) that +resource shows
the box loading right after its text.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time

DEFAULT_LOG = r"c:\windows\temp\Tarvolin.log"

_BOX_TEXT = re.compile(r'trace:msgbox:MSGBOX_OnInit L"(.*)"\s*$')
# A system icon loaded without a module: LoadImageW(0, #7f0N, IMAGE_ICON, ...).
_SYSTEM_ICON = re.compile(r"trace:resource:LoadImageW \(0+,#(7f0[0-9a-f]),1,")
_ICON_NAMES = {"7f00": "application", "7f01": "hand", "7f02": "question", "7f03": "exclamation", "7f04": "asterisk"}


def _required_env(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set; run this test through ctest in the windows build")
    return value


def _crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


def _unescape_wine(text):
    # Wine's debugstr_w escapes \\, \", \n, \r, \t and writes others as \xNNNN.
    def replace(match):
        code = match.group(1)
        if code.startswith("x"):
            return chr(int(code[1:], 16))
        return {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"'}.get(code, code)
    return re.sub(r"\\(x[0-9a-fA-F]{4}|.)", replace, text)


class ProgramFolder:
    def __init__(self, win, exe, unix):
        self.win = win    # the folder, Windows path
        self.exe = exe    # the executable in it, Windows path
        self.unix = unix  # the folder, Linux path

    def __repr__(self):
        return f"ProgramFolder({self.exe!r})"


class RunResult:
    def __init__(self, exit_code, boxes, answered, stdout, stderr, seconds):
        self.exit_code = exit_code
        self.boxes = boxes
        self.answered = answered
        self.stdout = stdout
        self.stderr = stderr
        self.seconds = seconds

    def __repr__(self):
        return f"RunResult(exit_code={self.exit_code}, boxes={self.boxes!r})"


class WineSession:
    def __init__(self, name, display=True):
        self.name = name
        self.root = _required_env("WINE_TEST_ROOT")
        self.prefix = os.path.join(self.root, "prefixes", name)
        self.scratch = os.path.join(self.root, "scratch", name)
        self.display = display
        self._xvfb = None
        self._display_name = None
        self._runs = 0

    # --- Lifetime -----------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._kill_wineserver()
        shutil.rmtree(self.prefix, ignore_errors=True)
        shutil.rmtree(self.scratch, ignore_errors=True)
        os.makedirs(self.prefix)
        os.makedirs(self.scratch)
        if self.display:
            self._start_xvfb()
        boot = self.wine("wineboot", "-i", timeout=300, winedebug="-all")
        if boot.returncode != 0:
            raise RuntimeError(f"wineboot failed:\n{boot.stderr}")
        # Without a window manager, managed windows take ~2 s to close.
        self.reg_add(r"HKCU\Software\Wine\X11 Driver", "Managed", "N")

    def stop(self):
        self._kill_wineserver()
        if self._xvfb is not None:
            self._xvfb.terminate()
            try:
                self._xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._xvfb.kill()
                self._xvfb.wait()
            self._xvfb = None
        if os.environ.get("WINE_KEEP_PREFIX") != "1":
            shutil.rmtree(self.prefix, ignore_errors=True)

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not report its display")
                number += chunk
        self._display_name = ":" + number.decode().strip()

    def _kill_wineserver(self):
        if not os.path.isdir(self.prefix):
            return
        env = self.env()
        subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)

    # --- Environment and paths ---------------------------------------------

    def env(self, winedebug="fixme-all", extra=None):
        env = dict(os.environ)
        env["WINEPREFIX"] = self.prefix
        env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
        env["WINEDEBUG"] = winedebug
        if self._display_name:
            env["DISPLAY"] = self._display_name
        else:
            env.pop("DISPLAY", None)
        if extra:
            env.update(extra)
        return env

    def unix_path(self, win_path):
        match = re.match(r"^[cC]:[\\/]?(.*)$", win_path)
        if not match:
            raise ValueError(f"only C: paths are mapped: {win_path}")
        path = os.path.join(self.prefix, "drive_c")
        for part in [p for p in re.split(r"[\\/]+", match.group(1)) if p]:
            candidate = os.path.join(path, part)
            if not os.path.exists(candidate) and os.path.isdir(path):
                for entry in os.listdir(path):
                    if entry.lower() == part.lower():
                        candidate = os.path.join(path, entry)
                        break
            path = candidate
        return path

    def helper(self, name):
        path = os.path.join(_required_env("WINE_HELPERS_DIR"), name + ".exe")
        if not os.path.isfile(path):
            raise FileNotFoundError(path)
        return path

    # --- Files --------------------------------------------------------------

    def write_file(self, win_path, content):
        path = self.unix_path(win_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = _crlf(content).encode("latin-1") if isinstance(content, str) else content
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read_bytes(self, win_path):
        path = self.unix_path(win_path)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def remove(self, win_path):
        path = self.unix_path(win_path)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)

    def program_folder(self, win_folder, ini=None, exe_name="Tarvolin.exe", exe=None):
        folder = self.unix_path(win_folder)
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(exe or _required_env("TARVOLIN_EXE"), os.path.join(folder, exe_name))
        ini_path = os.path.join(folder, "Tarvolin.ini")
        if ini is not None:
            self.write_file(win_folder.rstrip("\\") + "\\Tarvolin.ini", ini)
        elif os.path.exists(ini_path):
            os.remove(ini_path)
        return ProgramFolder(win_folder, win_folder.rstrip("\\") + "\\" + exe_name, folder)

    def copy_helper(self, name, win_path):
        path = self.unix_path(win_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(self.helper(name), path)
        return path

    # --- Running ------------------------------------------------------------

    def wine(self, *args, timeout=120, winedebug="fixme-all", extra_env=None, cwd=None):
        """Runs `wine <args>` to its end; output goes through files."""
        with tempfile.TemporaryFile(dir=self.scratch) as out, \
                tempfile.TemporaryFile(dir=self.scratch) as err:
            proc = subprocess.Popen(["wine", *args], env=self.env(winedebug, extra_env),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err, cwd=cwd)
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self._kill_wineserver()
                proc.kill()
                proc.wait()
                raise
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(
                proc.args, proc.returncode, out.read().decode("latin-1"),
                err.read().decode("latin-1"))

    def reg_add(self, key, name=None, data=None, type="REG_SZ"):
        args = ["reg", "add", key]
        if name == "":
            args.append("/ve")
        elif name is not None:
            args += ["/v", name]
        if name is not None:
            args += ["/t", type]
            if data is not None:
                args += ["/d", str(data)]
        args.append("/f")
        result = self.wine(*args, winedebug="-all")
        if result.returncode != 0:
            raise RuntimeError(f"reg add failed: {args}\n{result.stdout}{result.stderr}")

    def reg_delete(self, key, name=None):
        args = ["reg", "delete", key]
        if name == "":
            args.append("/ve")
        elif name is not None:
            args += ["/v", name]
        args.append("/f")
        self.wine(*args, winedebug="-all")

    def run(self, command_line, timeout=120, answer_boxes=True, on_box=None,
            box_title="Tarvolin", cwd=None, extra_env=None, debug_channels="",
            box_icons=False):
        """Runs a command line under the exit-code helper, answering boxes."""
        self._runs += 1
        out_path = os.path.join(self.scratch, f"run{self._runs}.out")
        err_path = os.path.join(self.scratch, f"run{self._runs}.err")
        started = time.monotonic()
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen(
                ["wine", self.helper("run_exit_code"), command_line],
                env=self.env(",".join(["fixme-all", "+msgbox"] + (["+resource"] if box_icons else [])
                                      + ([debug_channels] if debug_channels else [])),
                             extra_env), stdin=subprocess.DEVNULL,
                stdout=out, stderr=err, cwd=cwd or self.scratch)
            answered = []
            pressed_at = {}
            try:
                while proc.poll() is None:
                    if time.monotonic() - started > timeout:
                        raise TimeoutError(
                            f"{command_line} still running after {timeout} s; "
                            f"boxes answered: {len(answered)}")
                    if answer_boxes and self._display_name:
                        for window in self._find_windows(box_title):
                            last = pressed_at.get(window)
                            # A box that is still there a second after its
                            # answer did not take the key yet: press again.
                            if last is not None and time.monotonic() - last < 1.0:
                                continue
                            if last is None:
                                if on_box is not None:
                                    on_box(window, len(answered))
                                answered.append(window)
                            self._xdotool("key", "--window", window, "space")
                            pressed_at[window] = time.monotonic()
                    time.sleep(0.1)
            except BaseException:
                self._kill_wineserver()
                proc.kill()
                proc.wait()
                raise
        seconds = time.monotonic() - started
        with open(out_path, "rb") as f:
            stdout = f.read().decode("latin-1")
        with open(err_path, "rb") as f:
            stderr = f.read().decode("latin-1")
        lines = [line.strip() for line in stdout.splitlines() if line.strip()]
        if proc.returncode != 0 or not lines or not re.fullmatch(r"-?\d+", lines[-1]):
            raise RuntimeError(f"the exit-code helper failed ({proc.returncode}):\n{stdout}\n{stderr}")
        boxes, icons = [], []
        for line in stderr.splitlines():
            match = _BOX_TEXT.search(line)
            if match:
                boxes.append(_unescape_wine(match.group(1)))
                icons.append(None)
                continue
            match = _SYSTEM_ICON.search(line)
            if match and icons and icons[-1] is None:
                icons[-1] = _ICON_NAMES.get(match.group(1), match.group(1))
        result = RunResult(int(lines[-1]), boxes, answered, stdout, stderr, seconds)
        result.box_icons = icons if box_icons else None
        return result

    def _find_windows(self, title):
        result = subprocess.run(
            ["xdotool", "search", "--name", "^" + re.escape(title) + "$"],
            env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return result.stdout.decode().split()

    def _xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
