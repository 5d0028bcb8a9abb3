#!/usr/bin/env python3
"""Writes the release archive from the windows build and checks it: every
entry lies in the one top folder, the archive holds exactly the expected
files (TarvolinCheck.exe only when the build made it), SHA256SUMS lists every
other file once with its right hash, and the binaries and the driver
package are the build's own.

usage: archive_test.py --build DIR --work DIR
"""
import argparse
import hashlib
import os
import shutil
import sys
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import make_release  # noqa: E402

REQUIRED = {
    "Tarvolin.exe", "Kelvo_x64/Kelvo_x64.inf", "Kelvo_x64/Kelvo_x64.sys",
    "Kelvo_x64/Kelvo_x64.cat", "Kelvo_x64-test-signing.cer", "README.md", "LICENSE",
    "THIRD-PARTY-NOTICES.txt", "SHA256SUMS", "examples/Tarvolin.ini",
    "examples/dta/Tarvolin.ini", "docs/script-reference.md", "docs/deploying.md",
}


def tree_names(folder, prefix):
    return {prefix + os.path.relpath(os.path.join(base, name), folder).replace(os.sep, "/")
            for base, _, files in os.walk(folder) for name in files}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    build = os.path.abspath(args.build)

    archive = make_release.write_archive(args.work, build)
    version, _ = make_release.read_version()
    top = "tarvolin-%s-win64/" % version
    failures = []

    with zipfile.ZipFile(archive) as zf:
        names = zf.namelist()
        outside = [n for n in names if not n.startswith(top)]
        if outside:
            failures.append("entries outside %s: %s" % (top, outside))
        files = {n[len(top):]: zf.read(n) for n in names if n.startswith(top)}
    if len(files) != len(names):
        failures.append("duplicate entries")

    checker = make_release.find_checker(build)
    expected = (REQUIRED | tree_names(os.path.join(ROOT, "examples"), "examples/")
                | tree_names(os.path.join(ROOT, "docs"), "docs/")
                | ({"TarvolinCheck.exe"} if checker else set()))
    if set(files) != expected:
        failures.append("archive holds %s more and lacks %s" % (
            sorted(set(files) - expected), sorted(expected - set(files))))

    listed = {}
    for line in files.get("SHA256SUMS", b"").decode("ascii").splitlines():
        digest, _, name = line.partition("  ")
        if name in listed:
            failures.append("SHA256SUMS lists %s twice" % name)
        listed[name] = digest
    if set(listed) != set(files) - {"SHA256SUMS"}:
        failures.append("SHA256SUMS lists %s, the archive holds %s" % (
            sorted(listed), sorted(set(files) - {"SHA256SUMS"})))
    wrong = [n for n, d in listed.items() if n in files
             and hashlib.sha256(files[n]).hexdigest() != d]
    if wrong:
        failures.append("SHA256SUMS does not match %s" % wrong)

    sources = {"Tarvolin.exe": os.path.join(build, "runner", "Tarvolin.exe"),
               "Kelvo_x64-test-signing.cer": os.path.join(build, "test-signing",
                                                          "test-signing.cer")}
    for name in make_release.DRIVER_FILES:
        sources["Kelvo_x64/" + name] = os.path.join(build, "driver", "package", "release",
                                                    "Kelvo_x64", name)
    if checker:
        sources["TarvolinCheck.exe"] = checker
    for name, path in sources.items():
        with open(path, "rb") as f:
            if files.get(name) != f.read():
                failures.append("%s in the archive is not %s" % (name, path))

    for failure in failures:
        print("FAIL: " + failure)
    print("%s: %d files, %d failures" % (os.path.basename(archive), len(files), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
