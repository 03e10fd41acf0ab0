#!/usr/bin/env bash
# The Debian packages from build to purge:
#   package_test.sh <build folder> <version> <component probe>
# Builds both packages with CPack, runs lintian (errors fail, warnings are listed), then installs them
# with apt, checks the installed commands, the components' folder, the certificate stores, an upgrade
# over the installed copy, removal and purge.
#
# The installation happens in a throw-away root: an overlay over / in a private mount namespace, entered
# with chroot. The machine itself never changes, so tests and programs running beside this one see
# nothing of it, and whatever happens the namespace ends with the script and takes every change along.
# The overlay also shows, after purge, every file the packages left behind. Making the overlay needs
# root; without it the test fails with the reason (it is never skipped). Where root cannot make it
# (a container without mount rights), the packages are installed on the machine itself and purged by a
# trap, as on a CI runner.
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# ---------------------------------------------------------------------------------------------------
# Inside the root under test (the throw-away one, or the machine itself).
inside() {
    local debs=$1 version=$2 probe=$3 scratch=$4 throwaway=$5
    export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
    for p in quorvel quorvel-bureau-service; do
        if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)" = installed ]; then
            fail "$p is already installed here; the test does not replace an installed copy"
        fi
    done

    # The machine-wide stores must start absent: the test removes them on the way.
    if [ -e /var/lib/quorvel ]; then
        [ "$throwaway" = 1 ] || fail "/var/lib/quorvel exists here; the test would remove it"
        rm -r /var/lib/quorvel
    fi

    install_packages() { # [the folder of the packages]
        local from=${1:-$debs}
        touch "$scratch/installed"
        apt-get install -y -q --no-install-recommends "$from"/*.deb >"$scratch/apt.log" 2>&1 ||
            { cat "$scratch/apt.log"; fail "apt-get install of the packages"; }
    }
    install_packages
    dpkg-query -L quorvel quorvel-bureau-service | sort -u >"$scratch/files"

    echo "-- commands on PATH"
    for tool in quorvel settingsmerge storeadd bureau-service; do
        [ "$(command -v "$tool")" = "/usr/bin/$tool" ] || fail "$tool is not /usr/bin/$tool: $(command -v "$tool" || true)"
    done
    for f in /usr/lib/quorvel/components/libqrtsigner.so /usr/lib/quorvel/components/libqrtcomm.so \
        /usr/share/quorvel/schemas/iqrt.xsd /usr/lib/quorvel/schemas/iqrt.xsd \
        /usr/share/applications/quorvel.desktop /usr/share/icons/hicolor/48x48/apps/quorvel.png \
        /usr/share/man/man1/quorvel.1.gz /usr/share/man/man1/bureau-service.1.gz \
        /usr/share/doc/quorvel/examples/make-demo-pki.sh; do
        [ -e "$f" ] || fail "$f is not installed"
    done
    [ "$(stat -c '%U:%G %a' /var/lib/quorvel/certstores)" = "root:root 755" ] ||
        fail "machine-wide store folder: $(stat -c '%U:%G %a' /var/lib/quorvel/certstores)"

    # An ordinary user with a home of its own, nothing else in the environment.
    local home="$scratch/home"
    install -d -o nobody -g nogroup -m 0700 "$home"
    as_user() { runuser -u nobody -- env -i HOME="$home" PATH=/usr/bin:/bin LC_ALL=C.UTF-8 "$@"; }
    local program="$home/.local/share/quorvel"

    echo "-- quorvel -H"
    local out rc
    out=$(as_user quorvel -H) || fail "quorvel -H exited with $?"
    IFS=. read -r major minor release build <<<"$version"
    grep -qx "Версия $major.$minor.$release Сборка $build" <<<"$out" || fail "quorvel -H: no version $version in: $out"
    grep -q -- "-config:<file_path>" <<<"$out" || fail "quorvel -H: no switches in: $out"

    echo "-- usage checks"
    check_usage() { # <expected exit> <expected text> <command...>
        local want=$1 text=$2
        shift 2
        rc=0
        out=$(as_user "$@" 2>&1) || rc=$?
        [ "$rc" = "$want" ] || fail "$* exited with $rc, not $want: $out"
        grep -qF -- "$text" <<<"$out" || fail "$*: no \"$text\" in: $out"
    }
    check_usage 2 "Usage: settingsmerge" settingsmerge
    check_usage 2 "storeadd HKLM | HKCU <Cert store> <File name>" storeadd
    check_usage 0 "usage: bureau-service --data DIR" bureau-service --help

    echo "-- settingsmerge: bare names are taken from the user's program folder"
    as_user mkdir -p "$program"
    printf '[Main]\nKey=new\n' | as_user tee "$program/delivered.config" >/dev/null
    printf '; the operator'"'"'s\n[Main]\nKey=old\n[Own]\nStays=1\n' | as_user tee "$program/QRTclient.config" >/dev/null
    check_usage 0 "" settingsmerge delivered.config QRTclient.config
    [ "$(cat "$program/QRTclient.config")" = "$(printf '; the operator'"'"'s\n[Main]\nKey=new\n[Own]\nStays=1')" ] ||
        fail "merged file: $(cat "$program/QRTclient.config")"

    echo "-- storeadd: machine-wide by root only, the user's own store in the user's folder"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$scratch/ca.key" -subj /CN=Package-Test-CA -days 2 \
        -outform DER -out "$scratch/ca.cer" 2>/dev/null
    chmod 644 "$scratch/ca.cer"
    local thumb
    thumb=$(openssl x509 -inform DER -in "$scratch/ca.cer" -noout -fingerprint -sha1 | sed 's/^.*=//; s/://g')
    storeadd HKLM ROOT "$scratch/ca.cer" || fail "storeadd HKLM as root"
    [ -f "/var/lib/quorvel/certstores/ROOT/$thumb.cer" ] || fail "no machine-wide ROOT/$thumb.cer"
    check_usage 1 "Can not open store" storeadd HKLM TRUST "$scratch/ca.cer"
    check_usage 0 "" storeadd HKCU MY "$scratch/ca.cer"
    [ -f "$program/certstores/MY/$thumb.cer" ] || fail "no $program/certstores/MY/$thumb.cer"

    echo "-- the readiness check's component step, beside the installed executable, without variables"
    install -m 0755 "$probe" /usr/lib/quorvel/qv-componentprobe
    rc=0
    out=$(as_user QUORVEL_HOME="$program" QT_QPA_PLATFORM=offscreen /usr/lib/quorvel/qv-componentprobe 2>&1) || rc=$?
    rm -f /usr/lib/quorvel/qv-componentprobe
    echo "$out"
    [ "$rc" = 0 ] || fail "component step exited with $rc"
    grep -qx "communicator: /usr/lib/quorvel/components/libqrtcomm.so" <<<"$out" || fail "communicator not from the installed folder"
    grep -qx "signer: /usr/lib/quorvel/components/libqrtsigner.so" <<<"$out" || fail "signer not from the installed folder"

    echo "-- the installed program starts in the user's program folder and fills its schema repository"
    # runuser's child becomes the program (env and the launcher exec it): that one gets SIGTERM.
    runuser -u nobody -- env -i HOME="$home" PATH=/usr/bin:/bin LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen \
        XDG_RUNTIME_DIR="$home" quorvel >"$scratch/program.log" 2>&1 &
    local session=$! pid="" schemas="$program/db/schemas.adt"
    for _ in $(seq 60); do
        if [ -f "$schemas" ] && grep -aq IQRT_QV "$schemas" && grep -aq CH_QUERY "$schemas" && grep -aq QRT_CFG "$schemas"; then
            break
        fi
        sleep 0.5
    done
    pid=$(ps -o pid= --ppid "$session" | tr -d ' ')
    [ -n "$pid" ] && kill -TERM "$pid"
    rc=0
    wait "$session" || rc=$?
    [ -n "$pid" ] || { cat "$scratch/program.log"; fail "the program did not keep running"; }
    [ "$rc" = 0 ] || { cat "$scratch/program.log"; fail "the program ended with $rc on SIGTERM"; }
    for name in IQRT_QV CH_QUERY QRT_CFG; do
        grep -aq "$name" "$schemas" || { cat "$scratch/program.log"; fail "$name is not in $schemas"; }
    done
    for dir in db auto_import import_ready export log; do
        [ -d "$program/$dir" ] || fail "the program folder has no $dir/"
    done

    # What must outlive upgrade, removal and purge: the user's folder and the machine-wide stores.
    kept() { find "$program" /var/lib/quorvel -type f -exec sha1sum {} + 2>/dev/null | sort; }
    kept >"$scratch/kept"

    echo "-- upgrade to a later version"
    install_packages "$debs/later"
    [ "$(dpkg-query -W -f='${Version}' quorvel)" = "$version+1" ] || fail "no upgrade: $(dpkg-query -W quorvel)"
    kept | cmp -s - "$scratch/kept" || fail "upgrade changed: $(kept | diff "$scratch/kept" - || true)"

    echo "-- removal"
    dpkg -r quorvel-bureau-service quorvel >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log"; fail "dpkg -r"; }
    kept | cmp -s - "$scratch/kept" || fail "removal changed: $(kept | diff "$scratch/kept" - || true)"
    while read -r f; do
        [ -d "$f" ] || [ ! -e "$f" ] || fail "$f stays after removal"
    done <"$scratch/files"

    echo "-- purge with a machine-wide certificate in place"
    out=$(dpkg -P quorvel-bureau-service quorvel 2>&1) || fail "dpkg -P: $out"
    echo "$out"
    grep -qF "left in place: /var/lib/quorvel (1 files" <<<"$out" || fail "purge does not say what it leaves"
    grep -qF "~/.local/share/quorvel" <<<"$out" || fail "purge does not name the users' folders"
    kept | cmp -s - "$scratch/kept" || fail "purge changed: $(kept | diff "$scratch/kept" - || true)"

    echo "-- purge with empty machine-wide stores"
    rm -r /var/lib/quorvel
    install_packages
    out=$(dpkg -P quorvel-bureau-service quorvel 2>&1) || fail "dpkg -P: $out"
    [ ! -e /var/lib/quorvel ] || fail "empty store folders stay after purge: $(find /var/lib/quorvel)"
    ! grep -q "left in place" <<<"$out" || fail "purge reports leftovers that are not there: $out"
    [ -f "$program/QRTclient.config" ] || fail "purge touched the user's folder"
}

# ---------------------------------------------------------------------------------------------------
# After purge in the throw-away root: every file the installation added or changed is in the overlay's
# upper layer. Only package-manager state, logs and system caches may remain.
leftovers() {
    local upper=$1 scratch=$2
    (cd "$upper" && find . ! -type d | sed 's|^\.||') | grep -v -E \
        -e '^/var/lib/(dpkg|apt)/' -e '^/var/(log|cache)/' -e '^/etc/ld\.so\.cache$' \
        -e '^/usr/share/icons/hicolor/icon-theme\.cache$' -e '^/usr/share/applications/mimeinfo\.cache$' \
        -e "^${scratch}(/|$)" || true
}

# ---------------------------------------------------------------------------------------------------
case "${1:-}" in
--namespace)
    # In the private mount namespace: the overlay, /proc and /dev, then the checks under chroot.
    shift
    debs=$1 version=$2 probe=$3 scratch=$4
    layer="$scratch/layer"
    mount -t tmpfs -o mode=0755 qv-package-test "$layer"
    mkdir -p "$layer/upper" "$layer/work" "$layer/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$layer/root"
    mount -t proc proc "$layer/root/proc"
    mount --rbind /dev "$layer/root/dev"
    # The overlay shows only the root file system: the scratch folder (packages, probe, this script)
    # comes in by a bind mount, whatever file system it is on.
    mkdir -p "$layer/root$scratch"
    mount --bind "$scratch" "$layer/root$scratch"
    chroot "$layer/root" /bin/bash "$scratch/tools/package_test.sh" --inside "$debs" "$version" "$probe" "$scratch/in" 1
    umount -R "$layer/root$scratch" "$layer/root/dev" "$layer/root/proc" || true
    left=$(leftovers "$layer/upper" "$scratch/in")
    [ -z "$left" ] || fail "left behind after purge:
$left"
    exit 0
    ;;
--inside)
    shift
    mkdir -p "$4"
    inside "$@"
    exit 0
    ;;
esac

[ $# = 3 ] || {
    echo "usage: $0 <build folder> <version> <component probe>" >&2
    exit 2
}
if [ "$(id -u)" != 0 ]; then
    fail "installing the packages needs root (for the throw-away root's overlay and chroot, or for dpkg in CI): run the test as root"
fi
build=$(cd "$1" && pwd)
version=$2
probe=$(readlink -f "$3")
self=$(readlink -f "$0")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qv-package-test.XXXXXX")
# The namespace's mounts end with it; what stays outside is this folder.
trap 'rm -rf "$scratch"' EXIT
debs="$scratch/debs"
mkdir -p "$debs" "$scratch/layer" "$scratch/tools"
cp "$self" "$scratch/tools/package_test.sh"
cp "$probe" "$scratch/tools/componentprobe"
probe="$scratch/tools/componentprobe"
self="$scratch/tools/package_test.sh"

echo "-- cpack"
(cd "$build" && cpack -G DEB -B "$debs" >"$scratch/cpack.log" 2>&1) || {
    cat "$scratch/cpack.log"
    fail "cpack"
}
for p in quorvel quorvel-bureau-service; do
    f="$debs/${p}_${version}_amd64.deb"
    [ -f "$f" ] || fail "no $f; made: $(ls "$debs")"
    [ "$(dpkg-deb -f "$f" Package Version Architecture | tr '\n' ' ')" = "Package: $p Version: $version Architecture: amd64 " ] ||
        fail "$f control: $(dpkg-deb -f "$f" Package Version Architecture)"
done
echo "Depends of quorvel: $(dpkg-deb -f "$debs/quorvel_${version}_amd64.deb" Depends)"
# The same packages as a later version, for the upgrade.
mkdir -p "$debs/later"
for p in quorvel quorvel-bureau-service; do
    dpkg-deb -R "$debs/${p}_${version}_amd64.deb" "$scratch/repack"
    sed -i "s/^Version: .*/Version: $version+1/" "$scratch/repack/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$scratch/repack" "$debs/later/${p}_${version}+1_amd64.deb" >/dev/null
    rm -r "$scratch/repack"
done

echo "-- lintian"
command -v lintian >/dev/null || fail "lintian is missing: run scripts/install-deps.sh"
rc=0
lintian --fail-on error --tag-display-limit 0 "$debs"/*.deb >"$scratch/lintian.log" 2>&1 || rc=$?
cat "$scratch/lintian.log"
[ "$rc" = 0 ] || fail "lintian found errors"

chmod 0755 "$scratch"
if unshare --mount --propagation private true 2>/dev/null &&
    unshare --mount --propagation private sh -c "mount -t tmpfs none '$scratch/layer' && mkdir '$scratch/layer/u' '$scratch/layer/w' '$scratch/layer/m' &&
        mount -t overlay overlay -o 'lowerdir=/,upperdir=$scratch/layer/u,workdir=$scratch/layer/w' '$scratch/layer/m'" 2>/dev/null; then
    echo "-- installing in a throw-away root (overlay over /)"
    unshare --mount --propagation private /bin/bash "$self" --namespace "$debs" "$version" "$probe" "$scratch"
else
    echo "-- no mount namespace here: installing on this machine, purged again at the end"
    # The stores were absent before the test (it checks): whatever it put there goes with the packages.
    trap 'if [ -e "$scratch/in/installed" ]; then
            dpkg -P quorvel-bureau-service quorvel >/dev/null 2>&1 || true
            rm -rf /var/lib/quorvel
        fi
        rm -rf "$scratch"' EXIT
    bash "$self" --inside "$debs" "$version" "$probe" "$scratch/in" 0
fi
echo "package test passed"
