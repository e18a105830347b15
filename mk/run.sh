#!/bin/sh
# Starts the server in the foreground for trying it out: `make run` calls this
# with the optimised build directory. The first run creates run/ with a
# settings file, a local feed and access rules for 127.0.0.1; later runs use
# what is there, so edits to run/ stay.
set -e
BUILD=${1:-build/rel}
BIN="$BUILD/server/vopal"
if [ ! -x "$BIN" ]; then
    echo "vopal: no server program at $BIN (run make release first)" >&2
    exit 1
fi
RUN="$(pwd)/run"
CONF="$RUN/vopal.conf"
if [ ! -f "$CONF" ]; then
    mkdir -p "$RUN/etc" "$RUN/work" "$RUN/log" "$RUN/history" "$RUN/spool"
    NAME=$(hostname -f 2>/dev/null || hostname 2>/dev/null || echo localhost)
    cat > "$CONF" <<CONFEOF
PORT 1119
BIND_IN 127.0.0.1
MYNAME $NAME
CONFIG $RUN/etc
WORKAREA $RUN/work
LOGDIR $RUN/log
HISTORY $RUN/history
SPOOL $RUN/spool
LOGLVL info
CONFEOF
    cat > "$RUN/etc/newsfeeds.conf" <<'FEEDEOF'
# The local site: which groups this server takes at all.
site me
	groups *
FEEDEOF
    cat > "$RUN/etc/access.conf" <<'ACCEOF'
# host:flags:user:password:groups -- the local host may read and post.
127.0.0.1:rp:::*
ACCEOF
    echo "vopal: created $CONF"
fi
echo "vopal: listening on 127.0.0.1 port 1119; logs in $RUN/log; stop with Ctrl-C"
exec "$BIN" -config "$CONF"
