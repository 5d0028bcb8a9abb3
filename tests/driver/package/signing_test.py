#!/usr/bin/env python3
"""Checks a test-signed driver package folder with osslsigncode, trusting
only the test certificate:

- the embedded signature of Kelvo_x64.sys and the catalog's signature verify;
- Kelvo_x64.sys verifies against the catalog, and a copy with one byte
  changed does not;
- the catalog lists the INF under its SHA-256 (osslsigncode checks PE files
  only), and no longer does once the INF changes;
- none of it verifies against an unrelated root.

usage: signing_test.py --package DIR --cert test-signing.pem --work DIR
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys


def verify(*args):
    """osslsigncode verify; (succeeded, output)."""
    result = subprocess.run(["osslsigncode", "verify", *args], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    return result.returncode == 0, result.stdout + result.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    sys_file = os.path.join(args.package, "Kelvo_x64.sys")
    cat_file = os.path.join(args.package, "Kelvo_x64.cat")
    inf_file = os.path.join(args.package, "Kelvo_x64.inf")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    # A changed byte in the middle of the image, away from the headers.
    changed = os.path.join(args.work, "Kelvo_x64.sys")
    data = bytearray(open(sys_file, "rb").read())
    data[len(data) // 2] ^= 0x01
    open(changed, "wb").write(data)

    # An unrelated root: a self-signed certificate of the same shape.
    stranger = os.path.join(args.work, "stranger.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", os.path.join(args.work, "stranger.key"), "-out", stranger,
                    "-subj", "/CN=Unrelated root"], check=True, capture_output=True)

    cases = [
        ("embedded signature of the .sys", True, ["-CAfile", args.cert, "-in", sys_file]),
        ("signature of the catalog", True, ["-CAfile", args.cert, "-in", cat_file]),
        (".sys against the catalog", True,
         ["-CAfile", args.cert, "-catalog", cat_file, "-in", sys_file]),
        (".sys with one byte changed against the catalog", False,
         ["-CAfile", args.cert, "-catalog", cat_file, "-in", changed]),
        (".sys trusting an unrelated root", False, ["-CAfile", stranger, "-in", sys_file]),
        ("catalog trusting an unrelated root", False, ["-CAfile", stranger, "-in", cat_file]),
    ]
    failures = []
    for what, expected, options in cases:
        ok, output = verify(*options)
        if ok != expected:
            failures.append("%s: verify %s, expected it to %s\n%s" % (
                what, "succeeded" if ok else "failed", "succeed" if expected else "fail", output))

    catalog = open(cat_file, "rb").read()
    inf = open(inf_file, "rb").read()
    member_key = b"\x04\x20" + hashlib.sha256(inf).digest()  # OCTET STRING of 32 bytes
    changed_key = b"\x04\x20" + hashlib.sha256(inf + b"\r\n").digest()
    if member_key not in catalog:
        failures.append("catalog does not list the INF under its SHA-256")
    if changed_key in catalog:
        failures.append("catalog lists a changed INF")
    for name in ("Kelvo_x64.inf", "Kelvo_x64.sys"):
        if (name + "\0").encode("utf-16-le") not in catalog:
            failures.append("catalog has no file name attribute %s" % name)

    checks = len(cases) + 4
    for failure in failures:
        print("FAIL: " + failure)
    print("%d passed, %d failed" % (checks - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
