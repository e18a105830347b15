#!/bin/sh
# Runs every test program of a build whole, in one process each and in a
# shuffled order, from an empty folder outside the tree: CTest starts one
# process per test, which hides any state a test leaves to the next. The
# programs run side by side; a program that fails keeps its output in the
# folder named at the end, with the seed that reproduces its order:
#   <program> --gtest_shuffle --gtest_random_seed=<seed>
# Usage: mk/whole.sh [build directory] [parallel jobs]
set -u
BUILD=$(cd "${1:-build/test}" && pwd) || exit 1
# Leak detection is on, with the suppressions of memory kept by design, for
# the test programs and the programs they start.
LSAN_OPTIONS=suppressions=$(cd "$(dirname "$0")/../tests" && pwd)/lsan.supp
export LSAN_OPTIONS
JOBS=${2:-4}
SEED=${VOPAL_SEED:-$(($(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 99999 + 1))}
OUT=$(mktemp -d /tmp/vopal-whole-XXXXXX) || exit 1
mkdir "$OUT/cwd"
cd "$OUT/cwd" || exit 1

ls "$BUILD"/tests/*_tests >"$OUT/programs" 2>/dev/null
if [ ! -s "$OUT/programs" ]; then
    echo "whole: no test programs under $BUILD/tests" >&2
    exit 1
fi
echo "whole: every test program in one process, shuffled with seed $SEED"
start=$(date +%s)
# Each program writes its output and exit status beside the others; xargs
# keeps JOBS of them running.
xargs -P "$JOBS" -I{} sh -c '
    name=$(basename "$1")
    timeout 900 "$1" --gtest_shuffle --gtest_random_seed="$2" \
        >"$3/$name.out" 2>&1
    echo $? >"$3/$name.rc"' sh {} "$SEED" "$OUT" <"$OUT/programs"

failed=0
for p in $(cat "$OUT/programs"); do
    name=$(basename "$p")
    rc=$(cat "$OUT/$name.rc" 2>/dev/null || echo 1)
    if [ "$rc" != 0 ]; then
        failed=1
        echo "whole: $name failed (status $rc), output in $OUT/$name.out"
        grep -E '^\[  FAILED  \].*\)$' "$OUT/$name.out" | head -20
        tail -5 "$OUT/$name.out"
    fi
done
echo "whole: $(wc -l <"$OUT/programs") programs in $(($(date +%s) - start)) s"
if [ "$failed" = 0 ]; then
    rm -rf "$OUT"
    exit 0
fi
echo "whole: reproduce with: cd /tmp && <program> --gtest_shuffle --gtest_random_seed=$SEED"
exit 1
