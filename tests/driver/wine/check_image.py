#!/usr/bin/env python3
"""Checks a built Kelvo_x64.sys image.

Both flavours: an x64 PE image for the native subsystem with a correct
header checksum, an entry point, imports from the kernel only (ntoskrnl.exe,
hal.dll) and the driver's version resource. The trace flavour holds every
trace text of the driver's sources; the release flavour holds none of them.

usage: check_image.py --flavour release|trace --version A.B.C.D [--sources DIR] IMAGE
"""
import argparse
import os
import re
import struct
import sys

KERNEL_MODULES = {"ntoskrnl.exe", "hal.dll"}
IMAGE_SUBSYSTEM_NATIVE = 1
VFT_DRV = 3


def pe_checksum(data, checksum_offset):
    """The PE header checksum: 16-bit one's-complement style sum of the file
    with the checksum field taken as zero, plus the file length."""
    total = 0
    padded = data + (b"\0" if len(data) % 2 else b"")
    for i in range(0, len(padded), 2):
        if checksum_offset <= i < checksum_offset + 4:
            continue
        total += padded[i] | (padded[i + 1] << 8)
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[self.pe:self.pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, _, _, opt_size, self.characteristics) = struct.unpack_from(
            "<HHIIIHH", data, self.pe + 4)
        self.opt = self.pe + 24
        self.magic = struct.unpack_from("<H", data, self.opt)[0]
        self.entry = struct.unpack_from("<I", data, self.opt + 16)[0]
        self.checksum_offset = self.opt + 64
        self.checksum = struct.unpack_from("<I", data, self.checksum_offset)[0]
        self.subsystem = struct.unpack_from("<H", data, self.opt + 68)[0]
        ndirs = struct.unpack_from("<I", data, self.opt + 108)[0]
        self.dirs = [struct.unpack_from("<II", data, self.opt + 112 + 8 * i) for i in range(ndirs)]
        self.sections = []
        table = self.opt + opt_size
        for i in range(sections):
            name, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for _, va, size, raw in self.sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError("RVA %#x outside every section" % rva)

    def cstring(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imported_modules(self):
        rva, size = self.dirs[1]
        modules = []
        pos = self.offset(rva)
        while True:
            lookup, _, _, name, thunk = struct.unpack_from("<IIIII", self.data, pos)
            if lookup == 0 and name == 0 and thunk == 0:
                return modules
            modules.append(self.cstring(name).lower())
            pos += 20


def trace_texts(sources):
    """Every format text passed to Kelvo_x64DebugPrint in the driver sources."""
    pattern = re.compile(r'Kelvo_x64DebugPrint\(\s*\w+\s*,\s*\w+\s*,\s*"((?:[^"\\]|\\.)*)"', re.S)
    texts = set()
    for name in sorted(os.listdir(sources)):
        if name.endswith(".cpp"):
            with open(os.path.join(sources, name), encoding="utf-8") as f:
                texts.update(m.group(1).replace("\\n", "\n") for m in pattern.finditer(f.read()))
    return texts


def version_info(data):
    """dwFileVersionMS, dwFileVersionLS and dwFileType of VS_FIXEDFILEINFO."""
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    fields = struct.unpack_from("<13I", data, at)
    return fields[2], fields[3], fields[9]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--flavour", choices=["release", "trace"], required=True)
    parser.add_argument("--version", required=True, help="the build's version, A.B.C.D")
    parser.add_argument("--sources", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "driver"))
    parser.add_argument("image")
    args = parser.parse_args()

    with open(args.image, "rb") as f:
        data = f.read()
    image = Image(data)
    failures = []
    checks = 0

    def check(condition, message):
        nonlocal checks
        checks += 1
        if not condition:
            failures.append(message)

    check(image.machine == 0x8664, "machine %#x, expected x64 (0x8664)" % image.machine)
    check(image.magic == 0x20B, "optional header magic %#x, expected PE32+" % image.magic)
    check(image.subsystem == IMAGE_SUBSYSTEM_NATIVE,
          "subsystem %d, expected native (1)" % image.subsystem)
    check(image.entry != 0, "no entry point")
    expected_sum = pe_checksum(data, image.checksum_offset)
    check(image.checksum == expected_sum,
          "header checksum %#x, computed %#x" % (image.checksum, expected_sum))

    modules = image.imported_modules()
    check(set(modules) <= KERNEL_MODULES and "ntoskrnl.exe" in modules,
          "imports from %s; only %s allowed" % (modules, sorted(KERNEL_MODULES)))

    for text in ["Kelvo_x64 Device Driver", "Kelvo_x64.sys", "SAS Expander Device", args.version]:
        check(text.encode("utf-16-le") in data, "version resource lacks %r" % text)
    a, b, c, d = (int(part) for part in args.version.split("."))
    version = version_info(data)
    check(version == ((a << 16) | b, (c << 16) | d, VFT_DRV),
          "fixed version info %r, expected %s and file type driver" % (version, args.version))

    texts = trace_texts(args.sources)
    check(len(texts) >= 10, "found only %d trace texts in %s" % (len(texts), args.sources))
    present = sorted(t for t in texts if t.encode("ascii") in data)
    if args.flavour == "release":
        check(not present, "release image holds trace texts: %s" % present)
    else:
        missing = sorted(texts - set(present))
        check(not missing, "trace image lacks trace texts: %s" % missing)

    for failure in failures:
        print("FAIL: %s: %s" % (args.image, failure))
    print("%d passed, %d failed" % (checks - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
