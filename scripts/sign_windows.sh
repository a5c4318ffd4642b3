#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Signs Windows files in place with Authenticode (osslsigncode, SHA-256):
# the images of the Windows tree, as they are installed, and the MSI.
# Usage: sign_windows.sh FILE...
#
# The signer, from the environment (nothing of it on any command line, where
# other users of the machine would read it):
#   KESTROM_SIGN_PKCS12         a PKCS#12 file with the key and certificates
#   or KESTROM_SIGN_CERT and KESTROM_SIGN_KEY
#                               the certificates (PEM or DER, the signer's
#                               first) and the private key
#   KESTROM_SIGN_PASSWORD_FILE  a file whose first line is the password of
#                               the PKCS#12 file or of the key, if it has one
#   KESTROM_SIGN_TIMESTAMP_URL  an RFC 3161 timestamp server, if any
# With none of KESTROM_SIGN_PKCS12, KESTROM_SIGN_CERT and KESTROM_SIGN_KEY
# set it signs nothing and says so: an unsigned build is the reproducible one.
set -euo pipefail

if [ -z "${KESTROM_SIGN_PKCS12:-}${KESTROM_SIGN_CERT:-}${KESTROM_SIGN_KEY:-}" ]; then
	echo "sign_windows.sh: no signer given (KESTROM_SIGN_PKCS12, or KESTROM_SIGN_CERT and KESTROM_SIGN_KEY): left unsigned" >&2
	exit 0
fi
if [ -n "${KESTROM_SIGN_PKCS12:-}" ]; then
	signer=(-pkcs12 "$KESTROM_SIGN_PKCS12")
elif [ -n "${KESTROM_SIGN_CERT:-}" ] && [ -n "${KESTROM_SIGN_KEY:-}" ]; then
	signer=(-certs "$KESTROM_SIGN_CERT" -key "$KESTROM_SIGN_KEY")
else
	echo "sign_windows.sh: KESTROM_SIGN_CERT and KESTROM_SIGN_KEY go together" >&2
	exit 2
fi
# osslsigncode reads the password from the file itself.
[ -z "${KESTROM_SIGN_PASSWORD_FILE:-}" ] || signer+=(-readpass "$KESTROM_SIGN_PASSWORD_FILE")
stamp=()
[ -z "${KESTROM_SIGN_TIMESTAMP_URL:-}" ] || stamp=(-ts "$KESTROM_SIGN_TIMESTAMP_URL")

for f in "$@"; do
	# A file signed already (a tree installed twice) is signed afresh.
	osslsigncode remove-signature -in "$f" -out "$f.unsigned" >/dev/null 2>&1 || cp "$f" "$f.unsigned"
	if ! osslsigncode sign "${signer[@]}" "${stamp[@]}" -h sha256 -n kestrom \
			-in "$f.unsigned" -out "$f.signed" >"$f.log" 2>&1; then
		cat "$f.log" >&2
		rm -f "$f.unsigned" "$f.signed" "$f.log"
		echo "sign_windows.sh: $f: osslsigncode failed" >&2
		exit 1
	fi
	chmod --reference="$f" "$f.signed"
	mv "$f.signed" "$f"
	rm -f "$f.unsigned" "$f.log"
done
