#!/usr/bin/env bash
# Starts the program from the build folder, with its program folder in .run/ (QUORVEL_HOME).
# Beside it, the bureau service runs with demo data in .run/bureau (GOST TLS on a free loopback port; its demo
# PKI is in .run/bureau/pki); it stops when the program ends. QV_NO_BUREAU=1 skips it.
# The demo home: QRTclient.config pointing at the service, the lender's certificate and key installed in a
# user store location under .run/certstores, demo records in .run/auto_import for the import commands.
# QV_RUN_HOME puts the demo home elsewhere (a fresh one for a check by hand).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
home=${QV_RUN_HOME:-$root/.run}
mkdir -p "$home"
exe="$root/$build/src/app/quorvel"
if [ ! -x "$exe" ]; then
  echo "quorvel is not built yet: nothing to run" >&2
  exit 1
fi
export QUORVEL_HOME="$home"
export QUORVEL_USER_CERTSTORES="$home/certstores"
export QUORVEL_COMPONENTS="$root/$build/components"
export QUORVEL_INSTANCE_NAME="$home/instance"
# The bureau's templates go into the schema repository at start (the bureau would deliver them).
export QUORVEL_LOAD_SCHEMAS="$root/data/schemas"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display. Run it under a virtual one:  xvfb-run -a -s '-screen 0 1280x800x24' make run" >&2
  exit 1
fi

# Writes one key of a [section] of the demo configuration (created when missing).
config="$home/QRTclient.config"
set_key() { # <section> <key> <value>
  python3 - "$config" "$1" "$2" "$3" <<'PY'
import sys, os
path, section, key, value = sys.argv[1:]
lines = open(path, encoding='utf-8').read().splitlines() if os.path.exists(path) else []
out, in_sec, done, seen = [], False, False, False
for l in lines:
    s = l.strip()
    if s.startswith('[') and s.endswith(']'):
        if in_sec and not done:
            out.append(f'{key}={value}'); done = True
        in_sec = s[1:-1].lower() == section.lower(); seen = seen or in_sec
    elif in_sec and '=' in s and s.split('=', 1)[0].strip().lower() == key.lower():
        out.append(f'{key}={value}'); done = True; continue
    out.append(l)
if not done:
    if not seen: out.append(f'[{section}]')
    out.append(f'{key}={value}')
open(path + '.tmp', 'w', encoding='utf-8').write('\n'.join(out) + '\n'); os.replace(path + '.tmp', path)
PY
}

demo_home() { # <pki folder>
  local pki=$1
  local storeadd="$root/$build/src/tools/storeadd/storeadd"
  if [ -x "$storeadd" ] && [ -f "$pki/client.pem" ]; then
    local thumb
    for pair in "ROOT ca" "TRUST bureau" "MY client"; do
      set -- $pair
      openssl x509 -in "$pki/$2.pem" -outform DER -out "$home/$2.cer" 2>/dev/null
      "$storeadd" HKCU "$1" "$home/$2.cer" >/dev/null
    done
    thumb=$(openssl x509 -in "$pki/client.pem" -noout -fingerprint -sha1 | sed 's/^.*=//; s/://g' | tr 'a-f' 'A-F')
    install -m 600 "$pki/client.key" "$QUORVEL_USER_CERTSTORES/MY/$thumb.key"
    local cn issuer subject serial
    cn=$(openssl x509 -in "$pki/client.pem" -noout -subject -nameopt utf8,sep_multiline,sname | sed -n 's/^ *CN=//p')
    # The issuer in the OID form, as the settings dialog writes it from the store's list.
    issuer=$(openssl x509 -in "$pki/client.pem" -noout -issuer -nameopt utf8,sep_comma_plus_space,oid | sed 's/^issuer=//')
    subject=$(openssl x509 -in "$pki/client.pem" -noout -subject -nameopt utf8,sep_comma_plus_space,sname | sed 's/^subject=//')
    serial=$(openssl x509 -in "$pki/client.pem" -noout -serial | sed 's/^serial=//')
    case ${serial:0:1} in [89A-Fa-f]) serial="00$serial" ;; esac
    [ $(( ${#serial} % 2 )) = 1 ] && serial="0$serial"
    serial=$(echo "$serial" | sed 's/../&:/g; s/:$//')
    set_key Certificates ClientCertStore MY
    set_key Certificates CurrentClientCertCN "$cn"
    set_key Certificates CurrentClientCertIssuer "$issuer"
    set_key Certificates CurrentClientCertSubject "$subject"
    set_key Certificates CurrentClientCertSN "$serial"
    set_key Certificates DatabaseCertStore TRUST
    # The demo records in the import folder are taken in by the import timer.
    set_key Import AutoSearchInImportFolder 1
  else
    echo "storeadd or the demo PKI is missing: the client certificate is not installed" >&2
  fi
  [ -n "$(grep -i '^OperatorName=' "$config" 2>/dev/null)" ] || {
    set_key Organization OperatorName "Демо оператор"
    set_key Organization OrganizationName "ООО Демо Кредитор"
  }
  mkdir -p "$home/auto_import"
  # The sample records of the tests, as another system drops them.
  [ -f "$home/auto_import/demo_records.xml" ] || [ -f "$home/import_ready/demo_records.xml" ] ||
    python3 "$root/scripts/demo-records.py" "$root/tests/store/data" "$home/auto_import/demo_records.xml"
  # The schemas: the main one beside the program, the rest served by the bureau and loaded from there.
  cp -n "$root/data/schemas/"*.xsd "$home/" 2>/dev/null || true
}

bureau="$root/$build/src/bureau/bureau-service"
if [ "${QV_NO_BUREAU:-0}" != 1 ] && [ -x "$bureau" ]; then
  log="$home/bureau-service.log"
  "$bureau" --data "$home/bureau" --port "${QV_BUREAU_PORT:-0}" --demo-data >"$log" 2>&1 &
  bureau_pid=$!
  trap 'kill "$bureau_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    grep -q '^listening on ' "$log" 2>/dev/null && break
    kill -0 "$bureau_pid" 2>/dev/null || break
    sleep 0.1
  done
  if port=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$log") && [ -n "$port" ]; then
    export QUORVEL_BUREAU_URL="https://127.0.0.1:$port/InputService/QRTInput.asmx"
    echo "bureau service: $QUORVEL_BUREAU_URL (demo PKI in $home/bureau/pki)"
    set_key NetConnect ServiceURL "$QUORVEL_BUREAU_URL"
    demo_home "$home/bureau/pki"
  else
    echo "bureau service did not start, see $log" >&2
  fi
  "$exe" "${@:2}"
  exit $?
fi
exec "$exe" "${@:2}"
