#!/usr/bin/env python3
"""Checks that the one version in VERSION is the version everywhere it
shows: both version resources of Tarvolin.exe (fixed part and the
FileVersion and ProductVersion texts, written "A, B, C, D"), the version
resource of the packaged Kelvo_x64.sys ("A.B.C.D"), the INF's DriverVer
(with the release date), TarvolinCheck.exe when the build made it, and the
release archive's name.

usage: version_test.py --build DIR --work DIR
"""
import argparse
import os
import re
import shutil
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import make_release  # noqa: E402


def fixed_versions(data):
    """(file version, product version) of every VS_FIXEDFILEINFO, as A.B.C.D."""
    found = []
    for m in re.finditer(re.escape(struct.pack("<I", 0xFEEF04BD)), data):
        f = struct.unpack_from("<6I", data, m.start())
        found.append(tuple("%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
                           for ms, ls in ((f[2], f[3]), (f[4], f[5]))))
    return found


def string_values(data, key):
    """Every value of a version string `key` (UTF-16 texts after the key)."""
    values = []
    pattern = re.escape((key + "\0").encode("utf-16-le")) + rb"(?:\0\0)*((?:[^\0].|\0[^\0])*?)\0\0"
    for m in re.finditer(pattern, data, re.S):
        raw = m.group(1)
        if len(raw) % 2:
            raw += b"\0"
        values.append(raw.decode("utf-16-le"))
    return values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    version, (year, month, day) = make_release.read_version()
    comma_text = version.replace(".", ", ")
    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    exe = read(os.path.join(build, "runner", "Tarvolin.exe"))
    check(fixed_versions(exe) == [(version, version)],
          "Tarvolin.exe fixed versions %s, expected %s" % (fixed_versions(exe), version))
    for key in ("FileVersion", "ProductVersion"):
        values = string_values(exe, key)
        check(values == [comma_text, comma_text],
              "Tarvolin.exe %s texts %s, expected %r in both tables" % (key, values, comma_text))

    package = os.path.join(build, "driver", "package", "release", "Kelvo_x64")
    sys_image = read(os.path.join(package, "Kelvo_x64.sys"))
    check(fixed_versions(sys_image) == [(version, version)],
          "Kelvo_x64.sys fixed versions %s, expected %s" % (fixed_versions(sys_image), version))
    for key in ("FileVersion", "ProductVersion"):
        values = string_values(sys_image, key)
        check(values == [version], "Kelvo_x64.sys %s texts %s, expected %r" % (key, values, version))

    inf = read(os.path.join(package, "Kelvo_x64.inf")).decode("ascii")
    driver_ver = re.findall(r"^DriverVer\s*=\s*(\S+)\s*$", inf, re.M)
    expected = "%02d/%02d/%04d,%s" % (month, day, year, version)
    check(driver_ver == [expected], "INF DriverVer %s, expected %s" % (driver_ver, expected))

    checker = make_release.find_checker(build)
    if checker:
        found = fixed_versions(read(checker))
        check(found == [(version, version)],
              "TarvolinCheck.exe fixed versions %s, expected %s" % (found, version))

    shutil.rmtree(args.work, ignore_errors=True)
    archive = os.path.basename(make_release.write_archive(args.work, build))
    check(archive == "tarvolin-%s-win64.zip" % version,
          "archive %s does not carry version %s" % (archive, version))

    for failure in failures:
        print("FAIL: " + failure)
    print("version %s: %d failures" % (version, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
