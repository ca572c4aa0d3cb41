#!/bin/sh
# Delta against crafted and degenerate signatures, each beside an honest
# baseline measured in the same run, and the image-like pair's COPY count.
#
#   sh bench/hostile_bench.sh BUILD_DIR
#
# Every case prints its wall time, the ratio to its baseline (the same new
# file against the signature of unrelated data, or of a 1 MiB basis for the
# large signatures) and the peak RSS.  Needs python3 and about 1.5 GB in
# the temporary directory, which is removed at the end.
set -eu

[ $# -eq 1 ] || { echo "usage: sh bench/hostile_bench.sh BUILD_DIR" >&2; exit 2; }
mivra=$(cd "$1" && pwd)/mivra
[ -x "$mivra" ] || { echo "no mivra in $1: build it first" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/mivra-hostile.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
mksig="python3 $here/mksig.py"

# Runs one delta, best of three; prints "seconds peak-KiB".  The wall time
# comes from the clock in nanoseconds (the honest baselines take tens of
# milliseconds, below what /usr/bin/time resolves), the peak from
# /usr/bin/time.
measure() {
    best=""
    for _ in 1 2 3; do
        rm -f out.delta
        t0=$(date +%s%N)
        /usr/bin/time -f "%M" -o t "$mivra" delta "$1" "$2" out.delta
        t1=$(date +%s%N)
        set -- "$1" "$2" "$(awk "BEGIN { printf \"%.4f\", ($t1 - $t0) / 1e9 }") $(cat t)"
        secs=${3% *}
        if [ -z "$best" ] || awk "BEGIN { exit !($secs < ${best% *}) }"; then
            best=$3
        fi
    done
    echo "$best"
}

# case NAME SIG NEW BASELINE_SECONDS
report() {
    r=$(measure "$2" "$3")
    secs=${r% *}
    kib=${r#* }
    ratio=$(awk "BEGIN { printf \"%.2f\", $secs / ($4 > 0.001 ? $4 : 0.001) }")
    printf '%-44s %7.3f s  %6sx  %6d MiB\n' "$1" "$secs" "$ratio" $((kib / 1024))
}

baseline() {
    r=$(measure "$1" "$2")
    echo "${r% *}"
}

mib=1048576
head -c $((10 * mib)) /dev/urandom > unrelated10
head -c $((10 * mib)) /dev/urandom > random10
"$mivra" signature unrelated10 honest.sig
head -c $((10 * mib)) /dev/zero > zero10
yes "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyzABC" |
    head -c $((10 * mib)) > periodic10

echo "== crafted signatures, 10 MiB new files (baseline: against an honest signature)"
for new in zero10 periodic10 random10; do
    b=$(baseline honest.sig $new)
    printf '%-44s %7.3f s\n' "honest signature, $new" "$b"
    eval "base_$new=$b"
done
$mksig zero-one one.sig
$mksig zero-weak weak.sig 20000
$mksig zero-tag tag.sig 20000
$mksig periodic periodic.sig periodic10
report "1 record, zero block's weak sum; zeros" one.sig zero10 "$base_zero10"
report "20000 records, one weak sum; zeros" weak.sig zero10 "$base_zero10"
report "20000 weak sums, one tag; zeros" tag.sig zero10 "$base_zero10"
report "100 records on a 100-byte period" periodic.sig periodic10 "$base_periodic10"

echo
echo "== honest zero basis against '@' bytes (baseline: honest, random new file)"
head -c $((10 * mib)) /dev/zero > zero-basis
"$mivra" signature zero-basis zero.sig
for size in 1 2; do
    head -c $((size * mib)) /dev/zero | tr '\0' '@' > at$size
    head -c $((size * mib)) random10 > rnd$size
    b=$(baseline honest.sig rnd$size)
    report "zero basis, $size MiB of '@'" zero.sig at$size "$b"
done

echo
echo "== block length 2^31-1 from a 24-byte header, zero new files"
$mksig huge-block huge.sig
for size in 10 30 100; do
    head -c $((size * mib)) /dev/zero > z$size
    b=$(baseline honest.sig z$size)
    report "2^31-1 header, $size MiB of zeros" huge.sig z$size "$b"
done

echo
echo "== large signatures, 100 MiB unrelated new file (baseline: 1 MiB basis's signature)"
head -c $((100 * mib)) /dev/urandom > random100
head -c $mib /dev/urandom > basis1
"$mivra" signature basis1 small.sig
b=$(baseline small.sig random100)
printf '%-44s %7.3f s\n' "1 MiB basis's signature" "$b"
for n in 1048576 8388608; do
    $mksig random big.sig $n
    sigmib=$(( $(stat -c %s big.sig) / mib ))
    report "$n random records ($sigmib MiB signature)" big.sig random100 "$b"
done

echo
echo "== image-like pair: 256 MiB of alternating 4 MiB zero and random regions"
i=0
: > image
while [ $i -lt 32 ]; do
    head -c $((4 * mib)) /dev/zero >> image
    head -c $((4 * mib)) /dev/urandom >> image
    i=$((i + 1))
done
"$mivra" signature image image.sig
"$mivra" -s delta image.sig image self.delta 2> self.stats
printf 'against itself:  %s bytes of delta; %s\n' "$(stat -c %s self.delta)" "$(cat self.stats)"
python3 - <<'PY'
import random
r = random.Random(7)
data = bytearray(open("image", "rb").read())
for _ in range(200):
    at = r.randrange(len(data) - 64)
    data[at:at + 16] = r.randbytes(16)
open("image.edited", "wb").write(data)
PY
"$mivra" -s delta image.sig image.edited edited.delta 2> edited.stats
printf '200 small edits: %s bytes of delta; %s\n' "$(stat -c %s edited.delta)" "$(cat edited.stats)"
"$mivra" patch image edited.delta image.rebuilt
cmp image.edited image.rebuilt && echo "edited image rebuilt exactly"
