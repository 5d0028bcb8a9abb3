#!/usr/bin/env python3
"""Writes the release archive tarvolin-<version>-win64.zip from a finished
windows build. Every file lies under the folder tarvolin-<version>-win64/:

    Tarvolin.exe
    TarvolinCheck.exe               when the build made it
    Kelvo_x64/                      the driver package: .inf, .sys, .cat
    Kelvo_x64-test-signing.cer      public part of the test certificate that
                                    signed the package (left out with
                                    --driver-package)
    examples/...                    every file under examples/ (scripts
                                    with Windows line ends)
    docs/...                        every file under docs/
    README.md, LICENSE, THIRD-PARTY-NOTICES.txt
    SHA256SUMS                      SHA-256 of every other file, sha256sum form

    make_release.py --build build/windows --out dist [--driver-package DIR]

--driver-package ships another signed package folder (for example the one
Microsoft returns from attestation signing) instead of the test-signed one.
Entries are sorted and stamped with the release date from VERSION, so the
same inputs give the same archive. Prints the archive's path.
"""
import argparse
import glob
import hashlib
import os
import sys
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER_FILES = ("Kelvo_x64.inf", "Kelvo_x64.sys", "Kelvo_x64.cat")
TOP_FILES = ("README.md", "LICENSE", "THIRD-PARTY-NOTICES.txt")
# Scripts and command scripts for Windows get Windows line ends in the archive.
WINDOWS_TEXT = (".ini", ".dta", ".cmd", ".bat")


class ReleaseError(Exception):
    pass


def read_version(root=ROOT):
    """(version, (year, month, day)) from VERSION."""
    fields = {}
    with open(os.path.join(root, "VERSION")) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            fields[key] = value
    year, month, day = (int(part) for part in fields["date"].split("-"))
    return fields["version"], (year, month, day)


def find_checker(build):
    """TarvolinCheck.exe where a CMake target of the build puts it (up to
    three folders deep; deeper lie the Wine prefixes of the tests), or None."""
    for depth in range(4):
        pattern = os.path.join(build, *(["*"] * depth), "TarvolinCheck.exe")
        found = sorted(glob.glob(pattern))
        if found:
            return found[0]
    return None


def tree(folder, prefix):
    """(archive name, path) of every file under folder."""
    entries = []
    for base, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(base, name)
            relative = os.path.relpath(path, folder).replace(os.sep, "/")
            entries.append((prefix + relative, path))
    return entries


def contents(build, driver_package=None):
    """(archive name, source path) of every file but SHA256SUMS."""
    entries = [("Tarvolin.exe", os.path.join(build, "runner", "Tarvolin.exe"))]
    checker = find_checker(build)
    if checker:
        entries.append(("TarvolinCheck.exe", checker))
    package = driver_package or os.path.join(build, "driver", "package", "release", "Kelvo_x64")
    entries += [("Kelvo_x64/" + name, os.path.join(package, name)) for name in DRIVER_FILES]
    if not driver_package:
        entries.append(("Kelvo_x64-test-signing.cer",
                        os.path.join(build, "test-signing", "test-signing.cer")))
    entries += tree(os.path.join(ROOT, "examples"), "examples/")
    entries += tree(os.path.join(ROOT, "docs"), "docs/")
    entries += [(name, os.path.join(ROOT, name)) for name in TOP_FILES]
    missing = [path for _, path in entries if not os.path.isfile(path)]
    if missing:
        raise ReleaseError("missing from the build or the tree: %s; build the windows preset "
                           "first (cmake --build --preset windows)" % ", ".join(missing))
    return sorted(entries)


def write_archive(out, build, driver_package=None):
    version, date = read_version()
    name = "tarvolin-%s-win64" % version
    entries = contents(build, driver_package)
    sums = []
    os.makedirs(out, exist_ok=True)
    archive = os.path.join(out, name + ".zip")
    partial = archive + ".partial"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as zf:
        for entry, path in entries + [("SHA256SUMS", None)]:
            if path is None:
                data = "".join(sums).encode("ascii")
            else:
                with open(path, "rb") as f:
                    data = f.read()
                if entry.lower().endswith(WINDOWS_TEXT):
                    data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
                sums.append("%s  %s\n" % (hashlib.sha256(data).hexdigest(), entry))
            info = zipfile.ZipInfo("%s/%s" % (name, entry), date + (0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
    os.replace(partial, archive)
    return archive


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the windows build folder")
    parser.add_argument("--out", required=True, help="folder for the archive")
    parser.add_argument("--driver-package", help="signed driver package folder to ship")
    args = parser.parse_args()
    try:
        print(write_archive(args.out, os.path.abspath(args.build), args.driver_package))
    except ReleaseError as error:
        print("make_release.py: %s" % error, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
