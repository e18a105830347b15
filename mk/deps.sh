#!/bin/sh
# Installs the Debian packages the build and tests need. As root it runs
# apt-get once for whatever is missing; as anyone else it names them and stops.
# The web server and browser are needed only by the tests that run the web
# programs under them: as root they are installed like the rest; as anyone
# else, or when they cannot be installed, those tests skip and say why.
PKGS="cmake ninja-build g++ clang ccache make libgtest-dev libmd-dev libcrypt-dev python3"
TEST_PKGS="lighttpd chromium"

missing_of() {
    out=""
    for p in "$@"; do
        st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)
        case "$st" in
            *" installed") ;;
            *) out="$out $p" ;;
        esac
    done
    echo "$out"
}

missing=$(missing_of $PKGS)
optional=$(missing_of $TEST_PKGS)
[ -z "$missing" ] && [ -z "$optional" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    if [ -n "$optional" ]; then
        echo "vopal: the web server and browser tests will skip; as root: apt-get install$optional" >&2
    fi
    [ -z "$missing" ] && exit 0
    echo "vopal: missing Debian packages:$missing" >&2
    echo "vopal: install them as root: apt-get install$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q || [ -z "$missing" ] || exit 1
if [ -n "$missing" ]; then
    apt-get install -y -q --no-install-recommends $missing || exit 1
fi
if [ -n "$optional" ]; then
    apt-get install -y -q --no-install-recommends $optional ||
        echo "vopal: could not install$optional; the web server and browser tests will skip" >&2
fi
exit 0
