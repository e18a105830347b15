#!/bin/sh
# Installs the Debian packages the build and tests need. As root it runs
# apt-get once for whatever is missing; as anyone else it names them and stops.
PKGS="cmake ninja-build g++ make libgtest-dev libmd-dev libcrypt-dev python3"
missing=""
for p in $PKGS; do
    st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)
    case "$st" in
        *" installed") ;;
        *) missing="$missing $p" ;;
    esac
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "vopal: missing Debian packages:$missing" >&2
    echo "vopal: install them as root: apt-get install$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q || exit 1
apt-get install -y -q --no-install-recommends $missing || exit 1
