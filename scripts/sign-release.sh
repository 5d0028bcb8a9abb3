#!/usr/bin/env bash
# Signs the release driver package with the real code-signing certificate
# and packs it into the CAB that Microsoft's attestation signing takes.
#
# The certificate and key come from the environment, never from the
# repository (a tracked file is refused):
#   TARVOLIN_SIGN_CERT           certificate chain, PEM or DER (required)
#   TARVOLIN_SIGN_KEY            private key file, or with a PKCS#11 token
#                                the key's PKCS#11 URI (pkcs11:...) (required)
#   TARVOLIN_SIGN_PKCS11_MODULE  PKCS#11 module of the token (optional)
#   TARVOLIN_SIGN_PASSWORD_FILE  file holding the key's password or PIN (optional)
#   TARVOLIN_SIGN_TIMESTAMP_URL  RFC 3161 time-stamp server (optional)
#
# Writes, under DIST_DIR (default dist):
#   Kelvo_x64-<version>-signed/Kelvo_x64/   .inf, signed .sys, signed .cat
#   Kelvo_x64-<version>.cab                 that folder, signed, for attestation
#
#   scripts/sign-release.sh [--no-build]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/windows}"
dist="${DIST_DIR:-$root/dist}"

fail() { echo "sign-release.sh: $*" >&2; exit 2; }
[ -n "${TARVOLIN_SIGN_CERT:-}" ] || fail "set TARVOLIN_SIGN_CERT to the certificate chain file"
[ -n "${TARVOLIN_SIGN_KEY:-}" ] || fail "set TARVOLIN_SIGN_KEY to the key file or its pkcs11: URI"
[ -f "$TARVOLIN_SIGN_CERT" ] || fail "certificate $TARVOLIN_SIGN_CERT does not exist"
if [[ "$TARVOLIN_SIGN_KEY" != pkcs11:* ]]; then
  [ -f "$TARVOLIN_SIGN_KEY" ] || fail "key $TARVOLIN_SIGN_KEY does not exist"
  if git -C "$root" ls-files --error-unmatch "$(realpath "$TARVOLIN_SIGN_KEY")" >/dev/null 2>&1; then
    fail "key $TARVOLIN_SIGN_KEY is tracked in the repository; keep signing keys outside it"
  fi
fi

options=(-certs "$TARVOLIN_SIGN_CERT" -key "$TARVOLIN_SIGN_KEY")
[ -z "${TARVOLIN_SIGN_PKCS11_MODULE:-}" ] || options+=(-pkcs11module "$TARVOLIN_SIGN_PKCS11_MODULE")
[ -z "${TARVOLIN_SIGN_PASSWORD_FILE:-}" ] || options+=(-readpass "$TARVOLIN_SIGN_PASSWORD_FILE")
[ -z "${TARVOLIN_SIGN_TIMESTAMP_URL:-}" ] || options+=(-ts "$TARVOLIN_SIGN_TIMESTAMP_URL")

if [ "${1:-}" != "--no-build" ]; then
  "$root/scripts/install-deps.sh"
  cmake --preset windows -S "$root" -B "$build" >/dev/null
  cmake --build "$build" -j2 --target kelvo_release
fi
version="$(sed -n 's/^version=//p' "$root/VERSION")"

signed="$dist/Kelvo_x64-$version-signed"
sh "$root/driver/package/sign_package.sh" "$signed/Kelvo_x64" \
  "$build/driver/release/Kelvo_x64.sys" "$build/driver/Kelvo_x64.inf" "${options[@]}"

# The CAB holds the package folder itself (Kelvo_x64\...), as attestation
# signing expects one folder per driver; it is signed like the files in it.
cab="$dist/Kelvo_x64-$version.cab"
rm -f "$cab" "$cab.unsigned"
(cd "$signed" && gcab --create --zip "$cab.unsigned" Kelvo_x64/Kelvo_x64.inf Kelvo_x64/Kelvo_x64.sys Kelvo_x64/Kelvo_x64.cat)
osslsigncode sign -h sha256 "${options[@]}" -in "$cab.unsigned" -out "$cab" >/dev/null
rm "$cab.unsigned"
echo "Signed package: $signed/Kelvo_x64"
echo "Attestation CAB: $cab"
