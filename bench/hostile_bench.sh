#!/bin/sh
# Delta against crafted and degenerate signatures, each beside an honest
# baseline measured in the same run, and the image-like pair's COPY count.
#
#   sh bench/hostile_bench.sh BUILD_DIR
#
# Every case prints its wall time, the ratio to its baseline (the same new
# file against an honest signature of unrelated data, or against a signature
# of the same shape whose weak sums match nothing) and the peak RSS.  A run
# stops after $limit seconds and reports "timeout", with the ratio that
# much time gives as a lower bound.  Needs python3 and about 4 GB in the
# temporary directory, which is removed at the end.
set -eu

[ $# -eq 1 ] || { echo "usage: sh bench/hostile_bench.sh BUILD_DIR" >&2; exit 2; }
mivra=$(cd "$1" && pwd)/mivra
[ -x "$mivra" ] || { echo "no mivra in $1: build it first" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/mivra-hostile.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
mksig="python3 $here/mksig.py"
limit=120

# Runs one delta, best of three; prints "seconds peak-KiB", or "timeout
# peak-KiB" when a run reaches the limit.  A run of more than 10 s is not
# repeated: its noise is far below the differences measured.  The wall time
# comes from the clock in nanoseconds (the honest baselines take tens of
# milliseconds, below what /usr/bin/time resolves), the peak from
# /usr/bin/time.
measure() {
    best=""
    for _ in 1 2 3; do
        rm -f out.delta
        status=0
        t0=$(date +%s%N)
        /usr/bin/time -f "%M" -o t timeout $limit "$mivra" delta "$1" "$2" out.delta || status=$?
        t1=$(date +%s%N)
        kib=$(tail -n 1 t)
        if [ $status -eq 124 ]; then
            echo "timeout $kib"
            return
        fi
        [ $status -eq 0 ] || { echo "delta $1 $2 failed with status $status" >&2; exit 1; }
        secs=$(awk "BEGIN { printf \"%.4f\", ($t1 - $t0) / 1e9 }")
        if [ -z "$best" ] || awk "BEGIN { exit !($secs < ${best% *}) }"; then
            best="$secs $kib"
        fi
        awk "BEGIN { exit !($secs > 10) }" && break
    done
    echo "$best"
}

# report NAME SIG NEW BASELINE_SECONDS
report() {
    r=$(measure "$2" "$3")
    secs=${r% *}
    kib=${r#* }
    if [ "$secs" = timeout ]; then
        ratio=$(awk "BEGIN { printf \">%.0f\", $limit / ($4 > 0.001 ? $4 : 0.001) }")
        printf '%-52s %9s  %6sx  %6d MiB\n' "$1" ">${limit} s" "$ratio" $((kib / 1024))
        return
    fi
    ratio=$(awk "BEGIN { printf \"%.2f\", $secs / ($4 > 0.001 ? $4 : 0.001) }")
    printf '%-52s %7.3f s  %6sx  %6d MiB\n' "$1" "$secs" "$ratio" $((kib / 1024))
}

# baseline NAME SIG NEW: measures and prints the honest run, and leaves its
# time in $base for the reports beside it.
baseline() {
    r=$(measure "$2" "$3")
    base=${r% *}
    [ "$base" != timeout ] || { echo "baseline $1 reached the limit" >&2; exit 1; }
    printf '%-52s %7.3f s\n' "$1" "$base"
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
    baseline "honest signature, $new" honest.sig $new
    eval "base_$new=$base"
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
    baseline "honest signature, $size MiB random" honest.sig rnd$size
    report "zero basis, $size MiB of '@'" zero.sig at$size "$base"
done

echo
echo "== block length 2^31-1 from a 24-byte header, zero new files"
$mksig huge-block huge.sig
for size in 10 30 100; do
    head -c $((size * mib)) /dev/zero > z$size
    baseline "honest signature, $size MiB of zeros" honest.sig z$size
    report "2^31-1 header, $size MiB of zeros" huge.sig z$size "$base"
done
rm -f z30 z100

echo
echo "== large signatures, 100 MiB unrelated new file (baseline: 1 MiB basis's signature)"
head -c $((100 * mib)) /dev/urandom > random100
head -c $mib /dev/urandom > basis1
"$mivra" signature basis1 small.sig
baseline "1 MiB basis's signature" small.sig random100
for n in 1048576 8388608; do
    $mksig random big.sig $n
    sigmib=$(( $(stat -c %s big.sig) / mib ))
    report "$n random records ($sigmib MiB signature)" big.sig random100 "$base"
done
rm -f random100 big.sig

# The new files below are prefixes of one random file (random ones) or of
# another (unrelated bases).
head -c $((1024 * mib)) /dev/urandom > random1024
head -c $((1024 * mib)) /dev/urandom > other1024

echo
echo "== every 40th window's weak sum, wrong strong sums (baseline: as many random"
echo "   weak sums, same block and strong length); random new files"
for case in "1 half" "2 half" "10 16384" "40 16384"; do
    size=${case% *}
    n=$((size * mib))
    blk=${case#* }
    [ "$blk" != half ] || blk=$((n / 2))
    head -c $n random1024 > new
    records=$(( (n - blk) / 40 + 1 ))
    $mksig random control.sig $records $blk
    $mksig windows windows.sig new $blk 40
    baseline "$records random weak sums, B $blk, $size MiB" control.sig new
    report "$records windows' weak sums, B $blk, $size MiB" windows.sig new "$base"
done

echo
echo "== one record, block length N/2, random new files (baseline: one record,"
echo "   block length 64 KiB)"
$mksig one one64k.sig 65536
for size in 32 64 128 1024; do
    n=$((size * mib))
    head -c $n random1024 > new
    $mksig one one.sig $((n / 2))
    baseline "1 record, B 65536, $size MiB" one64k.sig new
    report "1 record, B $((n / 2)), $size MiB" one.sig new "$base"
done

echo
echo "== honest signatures of block length N/2 (baseline: the same basis at"
echo "   block length 64 KiB); random new files"
for size in 32 64 128 1024; do
    n=$((size * mib))
    head -c $n random1024 > new
    head -c $n other1024 > basis
    "$mivra" signature -b 65536 basis basis64k.sig
    "$mivra" signature -b $((n / 2)) basis basis.sig
    baseline "unrelated basis, B 65536, $size MiB" basis64k.sig new
    report "unrelated basis, B $((n / 2)), $size MiB" basis.sig new "$base"
    "$mivra" signature -b 65536 new self64k.sig
    "$mivra" signature -b $((n / 2)) new self.sig
    baseline "the file itself, B 65536, $size MiB" self64k.sig new
    report "the file itself, B $((n / 2)), $size MiB" self.sig new "$base"
done
rm -f basis basis.sig basis64k.sig self.sig self64k.sig

echo
echo "== a zero block's weak sum added to an honest signature (40 MiB basis, block"
echo "   length 2048); new files open with 64 KiB of zeros (baseline: without it)"
head -c $((40 * mib)) other1024 > basis
"$mivra" signature basis basis.sig
$mksig plus-zero plus.sig basis.sig
for size in 40 80 1024; do
    { head -c 65536 /dev/zero; head -c $((size * mib - 65536)) random1024; } > new
    baseline "honest signature, unrelated basis, $size MiB" basis.sig new
    report "+ zero block's weak sum, $size MiB" plus.sig new "$base"
done
{ head -c 65536 /dev/zero; tail -c +65537 basis; } > new
baseline "honest signature, the basis zeroed for 64 KiB" basis.sig new
report "+ zero block's weak sum, the same file" plus.sig new "$base"
rm -f random1024 other1024 new basis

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
