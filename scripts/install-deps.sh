#!/usr/bin/env bash
# Installs every Debian package the project needs, skipping what is already there.
# This is the only place that names packages.
set -euo pipefail

packages=(
  # build tools
  cmake ninja-build g++ make pkg-config git ccache clang-format
  # Qt 6 (Widgets, Gui, PrintSupport, Sql, Test) and the SQLite driver, which qt6-base-dev only recommends
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite
  # GOST cryptography and TLS
  libssl-dev openssl libengine-gost-openssl
  # communication, bureau service, packages
  libcurl4-openssl-dev libcpp-httplib-dev libsqlite3-dev libminizip-dev libzip-dev zlib1g-dev
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev libpugixml-dev clang libclang-rt-14-dev
  libxml2-utils sqlite3 zip unzip
  # Debian packages: dpkg-shlibdeps (dpkg-dev) and file for CPack, lintian for their check
  dpkg-dev file lintian
  # screenshots of the GUI for review
  xvfb imagemagick fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages and not root: run 'sudo $0' first." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
