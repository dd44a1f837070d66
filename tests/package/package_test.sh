#!/usr/bin/env bash
# Builds the Debian package as `make deb` does, unpacks it into a temporary
# root and checks what a user gets from it: the programs run, the menu entry,
# metadata, manual pages and completion are sound, lintian is content, and
# postinst lets a normal user ping.
#   package_test.sh SOURCE_DIR
set -uo pipefail

src=$(cd "$1" && pwd)
failures=0
work=$(mktemp -d /tmp/qordex-package-test-XXXXXX)
cleanup() {
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() {
    echo "ok: $*"
}
check() { # check DESCRIPTION COMMAND...: passes when the command succeeds
    local what=$1
    shift
    local out
    if out=$("$@" 2>&1); then
        pass "$what"
    else
        fail "$what"
        printf '%s\n' "$out" | sed 's/^/    /' >&2
    fi
}

version=$(sed -n 's/^project(Qordex VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)

echo "== building the package (this is a whole build)"
if ! DIST="$work/dist" bash "$src/scripts/make-deb.sh" >"$work/build.log" 2>&1; then
    tail -n 60 "$work/build.log" >&2
    fail "the package builds"
    exit 1
fi
deb=$work/dist/qordex_${version}_${arch}.deb
[ -f "$deb" ] || { fail "dist/ holds qordex_${version}_${arch}.deb"; exit 1; }
pass "the package builds as $(basename "$deb")"

echo "== the versions agree"
newest_release=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' \
    "$src/data/org.qordex.Qordex.metainfo.xml" | head -n 1)
[ "$newest_release" = "$version" ] && pass "the metainfo's newest release is $version" ||
    fail "the metainfo's newest release is $newest_release, the project's version $version"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] && pass "the package's version is $version" ||
    fail "the package's version is $(dpkg-deb -f "$deb" Version), not $version"

echo "== control fields"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6core6 libqt6widgets6 libnettle8 libc6 qt6-qpa-plugins libcap2-bin; do
    case ", $depends" in
    *", $lib"*) pass "Depends names $lib" ;;
    *) fail "Depends lacks $lib: $depends" ;;
    esac
done
case $depends in
*'${'*) fail "Depends holds an unexpanded substitution: $depends" ;;
esac

echo "== lintian"
if command -v lintian >/dev/null; then
    # Errors and warnings fail; overrides need their one-line reason.
    check "lintian reports no error and no warning" \
        lintian --fail-on error,warning --tag-display-limit 0 "$deb"
else
    fail "lintian is missing (scripts/install-deps.sh installs it)"
fi

echo "== unpacked"
root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/qordex usr/bin/qordex-cli \
    usr/share/applications/org.qordex.Qordex.desktop \
    usr/share/metainfo/org.qordex.Qordex.metainfo.xml \
    usr/share/icons/hicolor/scalable/apps/org.qordex.Qordex.svg \
    usr/share/man/man1/qordex.1.gz usr/share/man/man1/qordex-cli.1.gz \
    usr/share/bash-completion/completions/qordex-cli \
    usr/share/doc/qordex/README.Debian usr/share/doc/qordex/copyright; do
    [ -e "$root/$f" ] && pass "/$f" || fail "/$f is missing"
done
for size in 16 22 24 32 48 64 128 256; do
    png=$root/usr/share/icons/hicolor/${size}x${size}/apps/org.qordex.Qordex.png
    if [ -f "$png" ] && file "$png" | grep -q "PNG image data, $size x $size"; then
        pass "the ${size} px icon"
    else
        fail "the ${size} px icon: $(file "$png" 2>&1)"
    fi
done

echo "== the programs"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/qordex-cli" --version 2>&1)
[ "$out" = "qordex-cli $version" ] && pass "qordex-cli --version" ||
    fail "qordex-cli --version printed '$out'"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/qordex" --version 2>&1)
[ "$out" = "qordex $version" ] && pass "qordex --version" || fail "qordex --version printed '$out'"
check "qordex-cli --help" sh -c "'$root/usr/bin/qordex-cli' --help | grep -q '^Commands:'"
check "qordex-cli ping --help" sh -c "'$root/usr/bin/qordex-cli' ping --help | grep -q '^Usage: qordex-cli ping'"

for program in qordex qordex-cli; do
    if readelf -d "$root/usr/bin/$program" | grep -q -E "RUNPATH|RPATH"; then
        fail "/usr/bin/$program carries a library search path of its own"
    else
        pass "/usr/bin/$program uses the system's library paths"
    fi
done

echo "== desktop entry and metadata"
check "desktop-file-validate" desktop-file-validate \
    "$root/usr/share/applications/org.qordex.Qordex.desktop"
check "appstreamcli validate --no-net" appstreamcli validate --no-net \
    "$root/usr/share/metainfo/org.qordex.Qordex.metainfo.xml"
check "the desktop entry names the packaged program and icon" sh -c "
    grep -qx 'Exec=qordex' '$root/usr/share/applications/org.qordex.Qordex.desktop' &&
    grep -qx 'Icon=org.qordex.Qordex' '$root/usr/share/applications/org.qordex.Qordex.desktop'"

echo "== manual pages"
for page in qordex qordex-cli; do
    file=$root/usr/share/man/man1/$page.1.gz
    said=$(man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
    shown=$(MANWIDTH=80 man -l "$file" 2>/dev/null)
    if [ -z "$said" ] && printf '%s\n' "$shown" | grep -q "^NAME" &&
        printf '%s\n' "$shown" | grep -q "^       $page - "; then
        pass "man -l renders $page(1)"
    else
        fail "man -l $page(1): $said"
    fi
done
check "qordex-cli(1) has the ping section" sh -c \
    "MANWIDTH=80 man -l '$root/usr/share/man/man1/qordex-cli.1.gz' | grep -qx 'qordex-cli ping'"

echo "== bash completion"
completion=$root/usr/share/bash-completion/completions/qordex-cli
check "the completion parses (bash -n)" bash -n "$completion"
if [ -f /usr/share/bash-completion/bash_completion ]; then
    # Loaded on demand the way bash-completion finds an installed package's.
    got=$(XDG_DATA_DIRS=$root/usr/share bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion
        __load_completion qordex-cli || exit 3
        COMP_WORDS=(qordex-cli pi) COMP_CWORD=1 COMPREPLY=()
        _qordex_cli
        echo "${COMPREPLY[*]}"' 2>&1)
    [ "$got" = ping ] && pass "bash-completion loads it and completes 'qordex-cli pi'" ||
        fail "completing 'qordex-cli pi' through bash-completion gave '$got'"
else
    fail "bash-completion is missing (scripts/install-deps.sh installs it)"
fi

echo "== postinst"
ctrl=$work/control
dpkg-deb -e "$deb" "$ctrl"
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null ||
    ! command -v ip >/dev/null; then
    echo "skip: postinst is tried only as root, with unshare, setpriv and ip"
else
    # postinst works on /usr/bin: in a mount namespace of its own it sees the
    # unpacked programs there, through an overlay whose upper folder takes
    # what it changes.  A normal user then pings with them in a network
    # namespace that admits no group to ICMP datagram sockets.
    upper=$work/upper
    mkdir -p "$upper" "$work/overlay-work"
    cp -p "$root/usr/bin/qordex" "$root/usr/bin/qordex-cli" "$upper/"
    chmod 755 "$work" "$upper"
    try_postinst() { # try_postinst PATH OVERLAY_OPTIONS
        unshare --mount --propagation private sh -c "
            mount -t overlay overlay -o '$2' /usr/bin || exit 20
            PATH='$1' /usr/bin/sh '$ctrl/postinst' configure || exit \$?
            /usr/sbin/getcap /usr/bin/qordex /usr/bin/qordex-cli"
    }
    writable=lowerdir=/usr/bin,upperdir=$upper,workdir=$work/overlay-work
    caps=$(try_postinst /usr/sbin:/usr/bin:/sbin:/bin "$writable" 2>&1)
    status=$?
    if [ $status -eq 20 ]; then
        echo "skip: no overlay mounts here ($caps)"
    elif [ $status -ne 0 ]; then
        fail "postinst configure ended with status $status: $caps"
    elif [ "$(printf '%s\n' "$caps" | grep -c 'cap_net_raw=p')" -ne 2 ]; then
        echo "skip: this file system keeps no capabilities ($caps)"
    else
        pass "postinst gives both programs cap_net_raw+p"
        out=$(unshare --net sh -c "
            ip link set lo up
            sysctl -qw net.ipv4.ping_group_range='1 0'
            setpriv --reuid=65534 --regid=65534 --clear-groups -- \
                '$upper/qordex-cli' ping -c 1 127.0.0.1" 2>&1)
        if printf '%s\n' "$out" | grep -q "^Received 56 bytes from 127.0.0.1"; then
            pass "a normal user pings through the capability postinst set"
        else
            fail "ping as nobody after postinst: $out"
        fi
    fi
    # Where setcap fails (a read-only overlay here) or is missing, postinst
    # says so, leaves the files alone and succeeds.
    nosetcap=$work/nosetcap
    mkdir -p "$nosetcap"
    for t in sh dpkg-statoverride perl; do ln -sf "$(command -v "$t")" "$nosetcap/"; done
    for how in "read-only|/usr/sbin:/usr/bin:/sbin:/bin|lowerdir=$root/usr/bin:/usr/bin" \
        "without setcap|$nosetcap|lowerdir=$root/usr/bin:/usr/bin"; do
        IFS='|' read -r label path opts <<<"$how"
        out=$(try_postinst "$path" "$opts" 2>&1)
        status=$?
        if [ $status -eq 20 ]; then
            echo "skip: no overlay mounts here"
        elif [ $status -eq 0 ] && printf '%s\n' "$out" | grep -q "README.Debian" &&
            ! printf '%s\n' "$out" | grep -q "cap_net_raw="; then
            pass "postinst $label: no capability, a note, success"
        else
            fail "postinst $label (status $status): $out"
        fi
    done
fi

echo
if [ $failures -ne 0 ]; then
    echo "$failures checks failed"
    exit 1
fi
echo "every check passed"
