#!/bin/sh
# Makes a signed driver package folder OUT from a driver image and its INF:
#   OUT/<inf>   the INF as given
#   OUT/<sys>   the image with an embedded SHA-256 Authenticode signature
#   OUT/<cat>   the catalog of both (the name the INF's CatalogFile gives),
#               signed the same way
# The signing options go to `osslsigncode sign` unchanged: -certs FILE -key
# FILE, -pkcs12 FILE, or -pkcs11module ... -key URI, and -ts URL for a time
# stamp. OUT is replaced only when every step succeeded.
#
#   sign_package.sh OUT SYS INF SIGNING-OPTIONS...
set -eu
if [ $# -lt 4 ]; then
  echo "usage: sign_package.sh OUT SYS INF SIGNING-OPTIONS..." >&2
  exit 2
fi
out=$1 sys=$2 inf=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)

catalog=$(sed -n 's/^[[:space:]]*CatalogFile[[:space:]]*=[[:space:]]*\([^[:space:];]*\).*/\1/p' "$inf" | head -n 1)
if [ -z "$catalog" ]; then
  echo "sign_package.sh: $inf has no CatalogFile line in [Version]; add CatalogFile=<name>.cat" >&2
  exit 2
fi

work="$out.partial"
rm -rf "$work"
mkdir -p "$work"
cp "$inf" "$work/$(basename "$inf")"
osslsigncode sign -h sha256 -n "Kelvo_x64 SAS Expander Driver" "$@" \
  -in "$sys" -out "$work/$(basename "$sys")" >/dev/null
"${PYTHON3:-python3}" "$here/make_catalog.py" --out "$work/unsigned.cat" \
  "$work/$(basename "$inf")" "$work/$(basename "$sys")"
osslsigncode sign -h sha256 "$@" -in "$work/unsigned.cat" -out "$work/$catalog" >/dev/null
rm "$work/unsigned.cat"
rm -rf "$out"
mv "$work" "$out"
