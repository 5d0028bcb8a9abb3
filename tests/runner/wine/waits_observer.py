"""Watching a Tarvolin.exe run from the outside while it waits: its log as it
grows, the processor time of its Linux process, and the times in its log
stamps. Shared by the wait tests and the wait benchmarks."""
import os
import re
import threading
import time

STAMP = re.compile(rb"^(\d\d)/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d):([ \d]{2}\d) - (.*)$")
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def entries(data):
    """The log's entries as (epoch seconds of the stamp, text)."""
    found = []
    for line in (data or b"").split(b"\r\n"):
        match = STAMP.match(line)
        if match:
            month, day, year, hour, minute, second = (int(g) for g in match.groups()[:6])
            stamp = time.mktime((2000 + year, month, day, hour, minute, second, 0, 0, -1))
            found.append((stamp + int(match.group(7)) / 1000.0, match.group(8)))
    return found


def texts(data):
    return [text for _, text in entries(data)]


def find_process(exe):
    """The Linux pid of the Wine process that runs the program `exe` (a
    Windows path): its first argument, as Wine sets it, names the program."""
    wanted = exe.lower().encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                program = f.read().split(b"\0")[0].strip()
        except OSError:
            continue
        if program.lower() == wanted:
            return int(name)
    return None


def cpu_seconds(pid):
    """User plus system time of the process (all threads) so far."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        fields = f.read().rsplit(b")", 1)[1].split()
    # After the name: state is field 3, utime field 14, stime field 15.
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND


class BackgroundRun:
    """Runs `wine.run(command)` on a thread; `result()` joins and returns it."""

    def __init__(self, wine, command, **kwargs):
        self._outcome = {}

        def target():
            try:
                self._outcome["result"] = wine.run(command, **kwargs)
            except BaseException as error:  # handed to the caller in result()
                self._outcome["error"] = error

        self._thread = threading.Thread(target=target, daemon=True)
        self._thread.start()

    def running(self):
        return self._thread.is_alive()

    def result(self, timeout=None):
        self._thread.join(timeout)
        if "error" in self._outcome:
            raise self._outcome["error"]
        return self._outcome["result"]


def wait_for_text(wine, log_path, text, run, timeout=60):
    """Polls the log until an entry holds `text`; its time, or None when the
    run ended or the time ran out first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for _, entry in entries(wine.read_bytes(log_path)):
            if text in entry:
                return time.time()
        if not run.running():
            return None
        time.sleep(0.01)
    return None
