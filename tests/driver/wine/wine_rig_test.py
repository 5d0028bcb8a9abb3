#!/usr/bin/env python3
"""Runs the driver under Wine on the test bus rig's child PDO and checks
what reaches the PDO below it.

The rig (kelvo_rig_bus.sys, installed for a root-enumerated device) reports
one child with the expander's ids; the driver's INF is staged beforehand, so
Wine loads the driver on the child and starts it. rigctl.exe then sends
Plug and Play and device power requests to the top of the child's stack,
one at a time, and reads after each one what reached the PDO.

For every request sent, the PDO must see exactly that request, once; it
must never find its stack location already marked pending (a driver that
marked a request pending must not pass it down with its own location
skipped); and the status the stack returns is the one the PDO gave (the
driver passes these requests on and returns what the lower driver
returned). The requests: cancel-stop and cancel-remove without a query,
after a query the PDO failed, after their own query and after the other
query; the device power requests the driver marks pending before passing
them down (a query for D3, a set to D0 while in D0, a set to D3) and the
power-up that goes down first.

usage: wine_rig_test.py --package DIR --bus kelvo_rig_bus.sys --bus-inf INF
                        --rigctl rigctl.exe --installer devinstall.exe --work DIR
"""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_install_test import CRASH, Prefix, wine_path  # noqa: E402

BUS_HARDWARE_ID = r"ROOT\KelvoRigBus"
IRP_MJ_PNP, IRP_MJ_POWER = 0x1B, 0x16
IRP_MN_START_DEVICE = 0x0
MINOR_NAMES = {(IRP_MJ_PNP, 0x0): "start", (IRP_MJ_PNP, 0x1): "query-remove",
               (IRP_MJ_PNP, 0x3): "cancel-remove", (IRP_MJ_PNP, 0x5): "query-stop",
               (IRP_MJ_PNP, 0x6): "cancel-stop", (IRP_MJ_POWER, 0x2): "set-power",
               (IRP_MJ_POWER, 0x3): "query-power"}

# (what the step does, rigctl steps before the request, the request).
# "fail:M,..." makes the PDO fail those Plug and Play minors from then on.
STEPS = [
    ("cancel-stop without a query", [], "pnp:6"),
    ("cancel-remove without a query", [], "pnp:3"),
    ("query-stop failed by the PDO", ["fail:5,1"], "pnp:5"),
    ("cancel-stop after the failed query-stop", [], "pnp:6"),
    ("query-remove failed by the PDO", [], "pnp:1"),
    ("cancel-remove after the failed query-remove", ["fail:"], "pnp:3"),
    ("query-stop", [], "pnp:5"),
    ("cancel-stop after query-stop", [], "pnp:6"),
    ("query-remove", [], "pnp:1"),
    ("cancel-stop while a removal is pending", [], "pnp:6"),
    ("cancel-remove after query-remove", [], "pnp:3"),
    ("device query for D3 (pended, then passed down)", [], "power:query:D3"),
    ("device set to D0 while in D0 (pended, then passed down)", [], "power:set:D0"),
    ("device set to D3 (pended, then passed down)", [], "power:set:D3"),
    ("device set to D0 from D3 (passed down first)", [], "power:set:D0"),
    ("device query for D3 again", [], "power:query:D3"),
    ("device set to D0 while in D0 again", [], "power:set:D0"),
]


def describe(request):
    major, minor, power_type, state = request
    name = MINOR_NAMES.get((major, minor), "major %#x minor %#x" % (major, minor))
    return name + (" D%d" % (state - 1) if major == IRP_MJ_POWER else "")


def parse(output):
    """rigctl's output: (plugged, entries before the first request, and for
    each request sent (request, returned status, entries))."""
    plugged, start, sent = False, [], []
    for line in output.splitlines():
        words = line.split()
        if words[:1] == ["plugged"]:
            plugged = words[1] == "1"
        elif words[:1] == ["sent"] and len(words) == 7:
            request = tuple(int(w, 16) if i < 2 else int(w) for i, w in enumerate(words[1:5]))
            sent.append((request, int(words[6], 16), []))
        elif words[:1] == ["pdo"] and len(words) == 9:
            request = tuple(int(w, 16) if i < 2 else int(w) for i, w in enumerate(words[1:5]))
            entry = (request, words[6] == "1", int(words[8], 16))
            (sent[-1][2] if sent else start).append(entry)
    return plugged, start, sent


def run(prefix, args, devinstall, rigctl, package, bus, check):
    if not check(prefix.run(["wineboot", "-i"], os.path.join(args.work, "wineboot.log")) == 0,
                 "wineboot -i failed"):
        return
    log = os.path.join(args.work, "install.log")
    code = prefix.run(["wine", devinstall, "stage",
                       wine_path(os.path.join(package, "Kelvo_x64.inf"))], log)
    if not check(code == 0, "staging the driver's INF failed (see %s)" % log):
        return
    log = os.path.join(args.work, "install_bus.log")
    code = prefix.run(["wine", devinstall, "install",
                       wine_path(os.path.join(bus, os.path.basename(args.bus_inf))),
                       BUS_HARDWARE_ID], log)
    if not check(code == 0, "installing the rig's bus failed (see %s)" % log):
        return

    # A fresh session whose first program is rigctl: the bus and the driver
    # run in it and their trace lines go to its log.
    prefix.kill()
    steps = ["plug", "read"]
    for _, before, request in STEPS:
        steps += before + [request, "read"]
    log = os.path.join(args.work, "rig.log")
    code = prefix.run(["wine", rigctl] + steps, log, debug="+debugstr", timeout=120)
    with open(log, errors="replace") as f:
        output = f.read()
    check(code == 0, "rigctl exited with %d (see %s)" % (code, log))
    plugged, start, sent = parse(output)
    check(plugged, "the driver was not attached above the rig's child (see %s)" % log)
    check(any(r[:2] == (IRP_MJ_PNP, IRP_MN_START_DEVICE) and s == 0 for r, _, s in start),
          "the start request did not reach the PDO (PDO saw %s)"
          % [describe(r) for r, _, _ in start])
    check(len(sent) == len(STEPS), "%d of %d requests were sent (see %s)"
          % (len(sent), len(STEPS), log))
    for (request, pending, _) in start:
        check(not pending, "start of the device: %s reached the PDO already marked pending"
              % describe(request))
    for (what, _, _), (request, returned, seen) in zip(STEPS, sent):
        name = describe(request)
        requests = [r for r, _, _ in seen]
        if not check(requests == [request], "%s: the PDO saw %s, not the %s sent"
                     % (what, [describe(r) for r in requests], name)):
            continue
        _, pending, status = seen[0]
        check(not pending, "%s: the %s reached the PDO already marked pending" % (what, name))
        check(returned == status, "%s: the stack returned %#x, the PDO completed it with %#x"
              % (what, returned, status))
    crashes = [line.strip() for line in output.splitlines() if CRASH.search(line)]
    check(not crashes, "the driver's host crashed: %s" % crashes[:3])


def main():
    parser = argparse.ArgumentParser()
    for option in ("--package", "--bus", "--bus-inf", "--rigctl", "--installer", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    if os.path.exists(args.work):
        shutil.rmtree(args.work)
    package = os.path.join(args.work, "package")
    bus = os.path.join(args.work, "bus")
    shutil.copytree(args.package, package)
    os.makedirs(bus)
    shutil.copy(args.bus, bus)
    shutil.copy(args.bus_inf, bus)
    for tool in (args.rigctl, args.installer):
        shutil.copy(tool, args.work)
    devinstall = os.path.join(args.work, os.path.basename(args.installer))
    rigctl = os.path.join(args.work, os.path.basename(args.rigctl))

    prefix = Prefix(args.work)
    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)
        return condition

    try:
        run(prefix, args, devinstall, rigctl, package, bus, check)
    finally:
        prefix.kill()

    for failure in failures:
        print("FAIL: " + failure)
    print("%d steps, %d failures" % (len(STEPS), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
