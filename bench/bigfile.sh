#!/bin/sh
# Large-file round trip: a sparse 5 GiB basis with random regions near its
# start, middle and end, a new file edited from it (overwrites, an insertion
# that shifts everything after it, a new tail), then signature, delta and
# patch with cmp.  Reports time and peak memory of each step, and the
# allocated size of the patched file beside the basis's: patch leaves the
# zero blocks of a named output as holes.
#
#   sh bench/bigfile.sh [BUILD_DIR] [WORK_DIR]
#
# Needs about 6 GB free in WORK_DIR (the new file is not sparse).  Not a CI
# test: it takes minutes.
set -eu

build=${1:-build}
work=${2:-$(mktemp -d /tmp/mivra-big.XXXXXX)}
mivra=$(cd "$build" && pwd)/mivra
[ -x "$mivra" ] || { echo "no mivra in $build: build it first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null 2>&1 || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }
mkdir -p "$work"
cd "$work"

GiB=1073741824
MiB=1048576
size=$((5 * GiB))
region=$((64 * MiB))

echo "work dir: $work"
echo "making sparse basis of $size bytes"
rm -f basis new sig delta out
truncate -s "$size" basis
for off in 0 $((size / 2)) $((size - region)); do
    head -c "$region" /dev/urandom | dd of=basis bs=1M seek=$((off / MiB)) conv=notrunc status=none
done

echo "making new file"
# Overwrite a few bytes in each random region, insert 1000 bytes in the
# middle of the middle region, and end with a new 1 MiB tail.
cp --sparse=always basis edited
for off in 4096 $((size / 2 + 12345)) $((size - 777777)); do
    printf 'edited here' | dd of=edited bs=1 seek="$off" conv=notrunc status=none
done
cut=$((size / 2 + region / 2))
{
    head -c "$cut" edited
    head -c 1000 /dev/urandom
    tail -c +$((cut + 1)) edited
    head -c "$MiB" /dev/urandom
} > new
rm -f edited

step() {
    name=$1; shift
    /usr/bin/time -f "$name: %e s elapsed, %M KiB peak memory" "$@"
}

step signature "$mivra" signature basis sig
step delta "$mivra" -s delta sig new delta
step patch "$mivra" -s patch basis delta out
ls -l sig delta
# Apparent and allocated size in MiB.
sizes() {
    for f in "$@"; do
        stat -c '%n %s %b %B' "$f" |
            awk '{ printf "%s: %.1f MiB long, %.1f MiB allocated\n", $1, $2 / 1048576, $3 * $4 / 1048576 }'
    done
}
sizes basis new out
cmp new out && echo "round trip OK: patched file equals the new file"
rm -f basis new out sig delta
