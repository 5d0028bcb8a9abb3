#!/usr/bin/env python3
"""Installs the trace flavour of Kelvo_x64.sys under Wine for a
root-enumerated device with the INF's hardware id, then removes the device
again (DIF_REMOVE), and checks what Wine's Plug and Play manager did with
the driver: the INF's service and the copied image; the trace lines of
DriverEntry, AddDevice and the start (forwarded down, the capabilities query
through the driver's own dispatch routine, the resource report, the queue
restart); the surprise removal and the removal that DIF_REMOVE sends; and no
exception in the driver's host at any point.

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

# Expected blocks of lines, each a run of consecutive messages, the blocks in
# order of appearance. A line is a regex over the message in which <NAME>
# stands for a pointer: its first use captures it, later uses must repeat it,
# and names first used in the same block must be different pointers (Wine
# reuses the memory of a completed IRP for the next one).
LOAD = [
    [r"DriverEntry\+\+",
     r"Compiled at \d\d:\d\d:\d\d on [A-Z][a-z]{2} [ 1-3]\d \d{4}",
     r"DriverEntry--\. STATUS 0"],
    [r"Kelvo_x64AddDevice\+\+: PDO <PDO>",
     r"Kelvo_x64AddDevice: Created FDO <FDO>",
     r"Kelvo_x64AddDevice--\. Kelvo_x64AddDevice--\. STATUS 0"],
]
# The start: down the stack first, then the capabilities query, built by the
# driver and sent to the stack top, passes the driver's own dispatch routine;
# Wine assigns no resources, so the report between the StartDevice lines is
# empty; the queue's first stall is lifted.
START = [
    r"Kelvo_x64PnpDispatch\+\+\. IRP <START>",
    r"Kelvo_x64GetDeviceCapabilities\+\+",
    r"Kelvo_x64PnpDispatch\+\+\. IRP <QUERY>",
    r"Kelvo_x64PnpDispatch--\. IRP <QUERY> STATUS 0",
    r"Kelvo_x64GetDeviceCapabilities--\. STATUS 0",
    r"Kelvo_x64StartDevice\+\+\. IRP <START>",
    r"Kelvo_x64StartDevice--\. IRP <START> STATUS 0",
    r"Kelvo_x64RestartQueues\+\+",
    r"Kelvo_x64RestartQueues--",
    r"Kelvo_x64PnpDispatch--\. IRP <START> STATUS 0",
]
# DIF_REMOVE: surprise removal stalls the queue (and aborts it, which writes
# nothing); the removal that follows waits for the count, passes the request
# down and deletes the device, writing only its entry and exit lines.
REMOVE = [
    [r"Kelvo_x64PnpDispatch\+\+\. IRP <SURPRISE>",
     r"Kelvo_x64StallQueues\+\+",
     r"Kelvo_x64StallQueues--",
     r"Kelvo_x64PnpDispatch--\. IRP <SURPRISE> STATUS 0"],
    [r"Kelvo_x64PnpDispatch\+\+\. IRP <REMOVE>",
     r"Kelvo_x64PnpDispatch--\. IRP <REMOVE> STATUS 0"],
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


def find_blocks(found, blocks, start=0, pointers=None):
    """Finds each block as consecutive messages, in order, from `start`.
    Returns (index after the last block, pointers) or (None, message)."""
    pointers = dict(pointers or {})
    position = start
    for block in blocks:
        hit = None
        for first in range(position, len(found) - len(block) + 1):
            captured = dict(pointers)
            for offset, pattern in enumerate(block):
                named = set()

                def pointer(m):
                    name = m.group(1)
                    if name in captured:
                        return re.escape(captured[name])
                    if name in named:
                        return "(?P=%s)" % name
                    named.add(name)
                    return "(?P<%s>[0-9A-F]{16})" % name

                regex = re.sub(r"<(\w+)>", pointer, pattern)
                m = re.fullmatch(regex, found[first + offset])
                if m is None:
                    break
                captured.update(m.groupdict())
            else:
                fresh = [v for k, v in captured.items() if k not in pointers]
                if len(set(fresh)) == len(fresh):
                    hit = first
                    pointers = captured
                    break
        if hit is None:
            return None, "block %r missing or out of order" % block[0]
        position = hit + len(block)
    return position, pointers


def wait_for(log, blocks, start, pointers, seconds=30):
    """Waits until the blocks appear in the log's messages."""
    deadline = time.time() + seconds
    while True:
        found = messages(log)
        end, result = find_blocks(found, blocks, start, pointers)
        if end is not None or time.time() > deadline:
            return found, end, result
        time.sleep(0.5)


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

        # The driver runs in winedevice, whose output goes to the log of the
        # session's first program; give its start request a moment.
        found, position, pointers = wait_for(log, LOAD + [START], 0, {})
        check(position is not None, "%s in:\n  %s" % (pointers, "\n  ".join(found)))

        with open(log, errors="replace") as f:
            crashes = [line.strip() for line in f if CRASH.search(line)]
        check(not crashes, "driver host crashed while starting: %s" % crashes[:3])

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

        # DIF_REMOVE: surprise removal, then removal, of the started device.
        if position is not None:
            removal = os.path.join(args.work, "remove.log")
            code = prefix.run(["wine", os.path.join(args.work, "devinstall.exe"), "remove",
                               HARDWARE_ID], removal)
            check(code == 0, "devinstall remove exited with %d (see %s)" % (code, removal))
            found, end, result = wait_for(log, REMOVE, position, pointers)
            check(end is not None, "%s after the start in:\n  %s"
                  % (result, "\n  ".join(found[position:])))
            with open(log, errors="replace") as f:
                crashes = [line.strip() for line in f if CRASH.search(line)]
            check(not crashes, "driver host crashed during removal: %s" % crashes[:3])
    finally:
        prefix.kill()

    for failure in failures:
        print("FAIL: " + failure)
    print("%d passed, %d failed" % (checks - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
