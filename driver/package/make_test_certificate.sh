#!/bin/sh
# Makes the test code-signing certificate of the driver package in DIR:
#   test-signing.key  private key (stays in DIR, which is in the build tree)
#   test-signing.pem  self-signed certificate, the signer and its own root
#   test-signing.cer  the same certificate in DER form, for certutil
# An existing certificate is kept, so that machines that trust it go on
# trusting rebuilt packages.
#
#   make_test_certificate.sh DIR
set -eu
dir=${1:?usage: make_test_certificate.sh DIR}
mkdir -p "$dir"
if [ ! -s "$dir/test-signing.key" ] || [ ! -s "$dir/test-signing.pem" ]; then
  umask 077
  openssl req -x509 -newkey rsa:3072 -sha256 -days 3650 -nodes \
    -keyout "$dir/test-signing.key" -out "$dir/test-signing.pem" \
    -subj "/O=Kelvo Storage Systems/CN=Kelvo_x64 Test Signing (not for release)" \
    -addext "basicConstraints=critical,CA:FALSE" \
    -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=codeSigning" 2>/dev/null
  umask 022
  chmod 644 "$dir/test-signing.pem"
fi
openssl x509 -in "$dir/test-signing.pem" -outform DER -out "$dir/test-signing.cer"
