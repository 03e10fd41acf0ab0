#!/usr/bin/env bash
# Makes a demo/test GOST PKI in the given folder and installs it into a certificate store location.
#
#   make-demo-pki.sh <folder> [--no-install]
#
# Files made in <folder> (keys PEM PKCS#8, mode 0600; certificates PEM and DER):
#   ca.key ca.pem ca.cer                 GOST certification authority
#   bureau.key bureau.pem bureau.cer     the bureau's signing certificate ("BKI Server")
#   client.key client.pem client.cer     the lender's certificate, client-authentication usage
#   server.key server.pem server.cer     TLS server certificate of the bureau service (localhost, 127.0.0.1)
#
# Installed into the current user's store location ($QUORVEL_USER_CERTSTORES, default
# $XDG_DATA_HOME/quorvel/certstores): ROOT <- CA, TRUST <- bureau, MY <- lender with its key.
#
# Environment:
#   STOREADD          the storeadd program (default: found beside this script's build folders or on PATH)
#   QV_PKI_ALGORITHM  key algorithm of the bureau, lender and server keys:
#                     gost2012_256 (default), gost2012_512 or gost2001
#   QV_PKI_DAYS       validity of the end-entity certificates in days (default 730)
set -euo pipefail

usage() { echo "usage: $0 <folder> [--no-install]"; }
[ $# -ge 1 ] || { usage; exit 2; }
out=$1
install=1
[ "${2:-}" = "--no-install" ] && install=0

alg=${QV_PKI_ALGORITHM:-gost2012_256}
days=${QV_PKI_DAYS:-730}
case "$alg" in
  gost2012_256|gost2012_512|gost2001) ;;
  *) echo "unknown key algorithm: $alg" >&2; exit 2 ;;
esac

command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }
if ! openssl engine gost >/dev/null 2>&1; then
  echo "the GOST engine for OpenSSL is not installed (Debian package libengine-gost-openssl)" >&2
  exit 1
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Silences the "Engine "gost" set." chatter but keeps real errors visible.
ossl() {
  if ! openssl "$@" >"$work/log" 2>&1; then
    grep -v '^Engine "gost" set.$' "$work/log" >&2 || true
    echo "openssl $1 failed" >&2
    exit 1
  fi
}

newkey() { # <file> <algorithm>
  ossl genpkey -engine gost -algorithm "$2" -pkeyopt paramset:A -out "$1"
  chmod 600 "$1"
}

# The CA is always GOST R 34.10-2012 (256 bits); leaf certificates are signed with Streebog-256.
newkey "$out/ca.key" gost2012_256
ossl req -engine gost -utf8 -new -x509 -key "$out/ca.key" -md_gost12_256 -days 3650 \
  -subj "/C=RU/O=Quorvel Demo/CN=Quorvel Demo CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign,digitalSignature" \
  -addext "subjectKeyIdentifier=hash" \
  -out "$out/ca.pem"

issue() { # <name> <subject> <extensions>
  local name=$1 subject=$2 ext=$3
  newkey "$out/$name.key" "$alg"
  ossl req -engine gost -utf8 -new -key "$out/$name.key" -subj "$subject" -out "$work/$name.csr"
  printf '%s\n' "$ext" >"$work/$name.ext"
  ossl x509 -engine gost -req -in "$work/$name.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" \
    -CAserial "$work/ca.srl" -CAcreateserial -md_gost12_256 -days "$days" \
    -extfile "$work/$name.ext" -out "$out/$name.pem"
}

issue bureau "/C=RU/O=АО Демо БКИ/CN=Сервис БКИ" \
"basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
extendedKeyUsage=emailProtection
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid"

issue client "/C=RU/O=ООО Демо Кредитор/CN=Иванов Иван Иванович" \
"basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement
extendedKeyUsage=clientAuth,emailProtection
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid"

issue server "/C=RU/O=АО Демо БКИ/CN=localhost" \
"basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment,keyAgreement
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid"

for name in ca bureau client server; do
  ossl x509 -in "$out/$name.pem" -outform DER -out "$out/$name.cer"
  chmod 644 "$out/$name.pem" "$out/$name.cer"
done

[ "$install" = 1 ] || exit 0

if [ -z "${STOREADD:-}" ]; then
  root=$(cd "$(dirname "$0")/.." && pwd)
  for cand in "$root"/build*/src/tools/storeadd/storeadd; do
    [ -x "$cand" ] && { STOREADD=$cand; break; }
  done
  [ -n "${STOREADD:-}" ] || STOREADD=$(command -v storeadd || true)
fi
[ -n "${STOREADD:-}" ] && [ -x "$STOREADD" ] || { echo "storeadd not found: build it or set STOREADD" >&2; exit 1; }

"$STOREADD" HKCU ROOT "$out/ca.cer"
"$STOREADD" HKCU TRUST "$out/bureau.cer"
"$STOREADD" HKCU MY "$out/client.cer"

# The lender's key goes beside its certificate as <thumbprint>.key.
stores=${QUORVEL_USER_CERTSTORES:-${XDG_DATA_HOME:-$HOME/.local/share}/quorvel/certstores}
thumb=$(openssl x509 -in "$out/client.pem" -noout -fingerprint -sha1 | sed 's/^.*=//; s/://g' | tr 'a-f' 'A-F')
install -m 600 "$out/client.key" "$stores/MY/$thumb.key"
echo "PKI made in $out and installed into $stores"
