#!/bin/sh
# Starts the server in the foreground for trying it out: `make run` calls this
# with the optimised build directory. The first run creates run/ with the
# settings of a standalone server (the local host may read, post and feed), a
# local feed, starter expiry rules and two starter groups; later runs use what
# is there, so edits to run/ stay. VOPAL_PORT picks another port for the first
# run's settings (the tests use it; 1119 otherwise).
set -e
BUILD=${1:-build/rel}
BIN="$BUILD/server/vopal"
CTL="$BUILD/tools/vopalctl"
if [ ! -x "$BIN" ]; then
    echo "vopal: no server program at $BIN (run make release first)" >&2
    exit 1
fi
RUN="$(pwd)/run"
CONF="$RUN/vopal.conf"
PORT=${VOPAL_PORT:-1119}

# Spool capacity in megabytes (1000000 bytes): four fifths of what the spool's
# file system has free now, so the disk-space guard measures against the real
# disk and a fifth of it stays free for everything else.
spool_megabytes() {
    df -Pk "$1" | awk 'NR == 2 { mb = int($4 * 1024 / 1000000 * 4 / 5); print (mb < 100 ? 100 : mb) }'
}

# Waits for the new server to answer, then makes the starter groups. It runs
# beside the server so that the server itself keeps the terminal and Ctrl-C,
# from a subshell that ends at once, so that it is no child of the server
# this shell becomes: the server reaps only the children it starts, and the
# ended maker would stay a zombie under it for the server's whole life.
# vopalctl makes the control password when it finds none, as the server does
# at its start: it waits for the server's, or the two could make one each and
# the server refuse the other's.
make_starter_groups() {
    i=0
    while [ $i -lt 60 ]; do
        if [ -s "$RUN/work/vopalctl.pass" ] &&
                "$CTL" -c "$CONF" newgroup local.test y vopal "Trying the server: post here" 2>/dev/null |
                grep -q "New group"; then
            "$CTL" -c "$CONF" newgroup local.general y vopal "General talk on this server" >/dev/null 2>&1
            echo "vopal: made the groups local.test and local.general"
            return 0
        fi
        sleep 0.5
        i=$((i + 1))
    done
    echo "vopal: the server did not answer; make the groups with vopalctl newgroup" >&2
}

first=
if [ ! -f "$CONF" ]; then
    first=1
    mkdir -p "$RUN/etc" "$RUN/work" "$RUN/log" "$RUN/history" "$RUN/spool"
    NAME=$(hostname -f 2>/dev/null || hostname 2>/dev/null || echo localhost)
    SPACE=$(spool_megabytes "$RUN/spool")
    # The log keeps warnings and errors, which a reader's commands do not
    # write (info would log each of them); four generations of 100000 lines
    # hold hours of them even when readers connect anew every few commands.
    cat > "$CONF" <<CONFEOF
PORT $PORT
BIND_IN 127.0.0.1
MYNAME $NAME
CONFIG $RUN/etc
WORKAREA $RUN/work
LOGDIR $RUN/log
HISTORY $RUN/history
SPOOL $RUN/spool
DISKSPACE $SPACE
CACHED_HIDE true
DONT_SLEEP true
LOGLVL warn
DEBUG_ROTATE 100000
CONFEOF
    cat > "$RUN/etc/newsfeeds.conf" <<'FEEDEOF'
# The local site: which groups this server takes at all.
site me
	groups *
FEEDEOF
    cat > "$RUN/etc/access.conf" <<'ACCEOF'
# host:flags:user:password:groups -- the local host may read (r), post (p)
# and feed (i: IHAVE, CHECK and TAKETHIS), and its readers may log in as
# users of users.dat ($lookup$), as the web reader's logins do.
127.0.0.1:rp:$lookup$::*
127.0.0.1:rpi:::*
ACCEOF
    cat > "$RUN/etc/expire.conf" <<'EXPEOF'
# History entries of expired articles stay 7 days; articles stay 30 days
# (at most 1000000 per group) while the spool is below 101% full.
remember 7
upto 101 groups * default 30 maxitems 1000000
EXPEOF
    echo "vopal: created $CONF (spool of $SPACE MB)"
fi
# The address and port the settings hold now: later runs keep what run/ says.
# The last line of a key counts, keys in any case; no PORT (or 0, or not a
# number) means 119, as the server reads it.
setting() {
    awk -v key="$1" 'toupper($1) == key { v = $2 } END { print v }' "$CONF"
}
PORT=$(setting PORT)
case "$PORT" in '' | *[!0-9]* | 0) PORT=119 ;; esac
ADDR=$(setting BIND_IN)
echo "vopal: listening on ${ADDR:-all addresses} port $PORT; logs in $RUN/log; stop with Ctrl-C"
if [ -n "$first" ]; then
    (make_starter_groups &)
fi
exec "$BIN" -config "$CONF"
