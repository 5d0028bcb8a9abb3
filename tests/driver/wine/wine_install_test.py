#!/usr/bin/env python3
"""Installs a driver package folder (Kelvo_x64.inf, Kelvo_x64.sys and, when
there, its catalog) under Wine for a root-enumerated device with the INF's
hardware id, then removes the device again (DIF_REMOVE), and checks what
Wine's Plug and Play manager did with the driver: the INF's service, the
copied image (byte for byte the package's, signature included) and no
exception in the driver's host at any point.

The trace flavour is followed through its own trace lines: DriverEntry,
AddDevice and the start (forwarded down, the capabilities query through the
driver's own dispatch routine, the resource report, the queue restart); the
surprise removal and the removal that DIF_REMOVE sends. The release flavour
writes no trace lines; it is followed through Wine's own Plug and Play
trace: AddDevice returns success, the start request comes back completed
with success, the service runs, and both removal requests reach the bus.

usage: wine_install_test.py --flavour trace|release --package DIR
                            --installer devinstall.exe --work DIR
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
# Wine's Plug and Play trace (+plugplay,+ntoskrnl) of the release flavour.
LOADED = re.compile(r'load_driver loading driver L".*\\\\Kelvo_x64\.sys"')
ADD_DEVICE = re.compile(r"load_function_driver AddDevice routine (\w+) returned (\w+)\.")
BUS_REQUEST = re.compile(r"pnp_manager_device_pnp device \w+, irp (\w+), minor function (\w+)\.")
COMPLETED = re.compile(r"IofCompleteRequest (\w+) (\w+)$")
IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE, IRP_MN_SURPRISE_REMOVAL = "0", "0x2", "0x17"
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


def release_events(log):
    """What Wine's trace shows of the release flavour, from the load of
    Kelvo_x64.sys on: AddDevice's status, whether the start request came back
    completed with success, and the minor functions that reached the bus."""
    with open(log, errors="replace") as f:
        lines = [line.rstrip() for line in f]
    start = next((i for i, line in enumerate(lines) if LOADED.search(line)), None)
    events = {"loaded": start is not None, "add_device": None, "started": False, "bus": []}
    if start is None:
        return events
    start_irp = None
    for line in lines[start:]:
        m = ADD_DEVICE.search(line)
        if m and events["add_device"] is None:
            events["add_device"] = m.group(2)
        m = BUS_REQUEST.search(line)
        if m:
            events["bus"].append(m.group(2))
            if m.group(2) == IRP_MN_START_DEVICE and start_irp is None:
                start_irp = m.group(1)
        m = COMPLETED.search(line)
        if m and start_irp is not None and m.group(1) == start_irp:
            events["started"] = m.group(2) == "0"
    return events


def wait_for_release(log, done, seconds=30):
    deadline = time.time() + seconds
    while True:
        events = release_events(log)
        if done(events) or time.time() > deadline:
            return events
        time.sleep(0.5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--flavour", choices=["trace", "release"], required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    if os.path.exists(args.work):
        shutil.rmtree(args.work)
    package = os.path.join(args.work, "package")
    os.makedirs(package)
    for name in os.listdir(args.package):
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
        trace = args.flavour == "trace"
        code = prefix.run(["wine", os.path.join(args.work, "devinstall.exe"), "install",
                           wine_path(os.path.join(package, "Kelvo_x64.inf")), HARDWARE_ID],
                          log, debug="+debugstr" if trace else "+plugplay,+ntoskrnl")
        check(code == 0, "devinstall install exited with %d (see %s)" % (code, log))

        # The driver runs in winedevice, whose output goes to the log of the
        # session's first program; give its start request a moment.
        if trace:
            found, position, pointers = wait_for(log, LOAD + [START], 0, {})
            check(position is not None, "%s in:\n  %s" % (pointers, "\n  ".join(found)))
        else:
            events = wait_for_release(log, lambda e: e["started"])
            check(events["loaded"], "Kelvo_x64.sys was not loaded (see %s)" % log)
            check(events["add_device"] == "0",
                  "AddDevice returned %s (see %s)" % (events["add_device"], log))
            check(events["started"], "the start request did not complete with success "
                  "(bus saw %s; see %s)" % (events["bus"], log))
            position = 0 if events["started"] else None
            pointers = {}
            status = os.path.join(args.work, "sc.log")
            prefix.run(["wine", "sc", "query", "Kelvo_x64"], status)
            with open(status, errors="replace") as f:
                state = f.read()
            check(re.search(r"STATE\s+:\s+4\s+RUNNING", state) is not None,
                  "service is not running:\n" + state)

        with open(log, errors="replace") as f:
            crashes = [line.strip() for line in f if CRASH.search(line)]
        check(not crashes, "driver host crashed while starting: %s" % crashes[:3])

        drivers = os.path.join(args.work, "prefix", "drive_c", "windows", "system32", "drivers")
        installed = os.path.join(drivers, "Kelvo_x64.sys")
        with open(os.path.join(package, "Kelvo_x64.sys"), "rb") as f:
            shipped = f.read()
        copied = open(installed, "rb").read() if os.path.exists(installed) else None
        check(copied == shipped, "Kelvo_x64.sys in the drivers folder is %s the package's image"
              % ("missing, not" if copied is None else "not"))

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
            if trace:
                found, end, result = wait_for(log, REMOVE, position, pointers)
                check(end is not None, "%s after the start in:\n  %s"
                      % (result, "\n  ".join(found[position:])))
            else:
                removal_requests = [IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE]

                def removed(e):
                    return all(minor in e["bus"] for minor in removal_requests)
                events = wait_for_release(log, removed)
                check(removed(events), "removal requests %s did not reach the bus (bus saw %s)"
                      % (removal_requests, events["bus"]))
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
