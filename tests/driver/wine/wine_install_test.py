#!/usr/bin/env python3
"""Installs the trace flavour of Kelvo_x64.sys under Wine for a
root-enumerated device with the INF's hardware id, and checks that Wine's
Plug and Play manager loaded it: the INF's service, the copied image, and
the trace lines of DriverEntry, AddDevice and the start request passing
through the PnP dispatch routine, with no crash in the driver's host.

usage: wine_install_test.py --package DIR --installer devinstall.exe --work DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

HARDWARE_ID = r"SCSI\EnclosureKELVO___SAS_EXPANDER____"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\Kelvo_x64"

# Expected lines, in order of appearance (each a regex over the message).
EXPECTED = [
    r"DriverEntry\+\+",
    r"Compiled at \d\d:\d\d:\d\d on [A-Z][a-z]{2} [ 1-3]\d \d{4}",
    r"DriverEntry--\. STATUS 0",
    r"Kelvo_x64AddDevice\+\+: PDO [0-9A-F]{16}",
    r"Kelvo_x64AddDevice: Created FDO [0-9A-F]{16}",
    r"Kelvo_x64AddDevice--\. Kelvo_x64AddDevice--\. STATUS 0",
    r"Kelvo_x64PnpDispatch\+\+\. IRP [0-9A-F]{16}",
    r"Kelvo_x64PnpDispatch--\. IRP [0-9A-F]{16} STATUS 0",
]
CRASH = re.compile(r"Unhandled (page fault|exception)|wine: Call from .* to unimplemented")


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Prefix:
    def __init__(self, root):
        self.root = root
        self.env = dict(os.environ, WINEPREFIX=os.path.join(root, "prefix"),
                        WINEDLLOVERRIDES="mscoree,mshtml=", WINEDEBUG="-all")
        self.env.pop("DISPLAY", None)

    def run(self, args, log, debug="-all", timeout=180):
        env = dict(self.env, WINEDEBUG=debug)
        with open(log, "w") as out:
            return subprocess.run(args, env=env, stdout=out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, timeout=timeout).returncode

    def kill(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def messages(log):
    """DbgPrint messages in a +debugstr log, in order."""
    found = []
    with open(log, errors="replace") as f:
        for line in f:
            m = re.search(r"debugstr:\S*DbgPrint\S*\s+[0-9a-f]{8}:[0-9a-f]{8}: (.*)$", line)
            if m:
                found.append(m.group(1).rstrip())
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    if os.path.exists(args.work):
        shutil.rmtree(args.work)
    package = os.path.join(args.work, "package")
    os.makedirs(package)
    for name in ("Kelvo_x64.sys", "Kelvo_x64.inf"):
        shutil.copy(os.path.join(args.package, name), package)
    shutil.copy(args.installer, os.path.join(args.work, "devinstall.exe"))

    prefix = Prefix(args.work)
    failures = []
    checks = 0

    def check(condition, message):
        nonlocal checks
        checks += 1
        if not condition:
            failures.append(message)

    try:
        if prefix.run(["wineboot", "-i"], os.path.join(args.work, "wineboot.log")) != 0:
            print("FAIL: wineboot -i failed")
            return 1
        prefix.kill()  # the install below starts a fresh session with +debugstr

        log = os.path.join(args.work, "install.log")
        code = prefix.run(["wine", os.path.join(args.work, "devinstall.exe"), "install",
                           wine_path(os.path.join(package, "Kelvo_x64.inf")), HARDWARE_ID],
                          log, debug="+debugstr")
        check(code == 0, "devinstall install exited with %d (see %s)" % (code, log))

        # The driver runs in winedevice; give its start request a moment.
        deadline = time.time() + 30
        while time.time() < deadline and len(messages(log)) < len(EXPECTED):
            time.sleep(0.5)
        found = messages(log)
        position = 0
        for pattern in EXPECTED:
            index = next((i for i in range(position, len(found))
                          if re.fullmatch(pattern, found[i])), None)
            check(index is not None, "trace line %r missing or out of order" % pattern)
            if index is not None:
                position = index + 1

        with open(log, errors="replace") as f:
            crashes = [line.strip() for line in f if CRASH.search(line)]
        check(not crashes, "driver host crashed: %s" % crashes[:3])

        drivers = os.path.join(args.work, "prefix", "drive_c", "windows", "system32", "drivers")
        check(os.path.exists(os.path.join(drivers, "Kelvo_x64.sys")),
              "Kelvo_x64.sys not copied to the drivers folder")

        query = os.path.join(args.work, "service.log")
        prefix.run(["wine", "reg", "query", SERVICE_KEY], query)
        with open(query, errors="replace") as f:
            service = f.read()
        check(re.search(r"Type\s+REG_DWORD\s+0x1\b", service) is not None,
              "service is not a kernel driver:\n" + service)
        check(re.search(r"Start\s+REG_DWORD\s+0x3\b", service) is not None,
              "service is not started on demand:\n" + service)
    finally:
        prefix.kill()

    for failure in failures:
        print("FAIL: " + failure)
    print("%d passed, %d failed" % (checks - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
