#!/bin/sh
# What -b (block length) and -S (strong sum length) cost and buy, on the
# corpus of bench/delta_bench.sh (made by bench/mkpair.sh): a random basis
# and a new file with about 1000 scattered small edits.
#
#   sh bench/blocksize.sh BUILD_DIR [BYTES [RUNS]]
#
# BYTES is the basis length (default 100 MiB), RUNS the timed hyperfine runs
# of each step (default 3, after one warm-up).  Prints two tables:
#
# 1. For each block and strong length: the signature's blocks and bytes,
#    the delta's bytes, the two together (what crosses the link), the
#    literal bytes inside the delta, the median times of signature and
#    delta, the delta's peak memory, and whether patching the basis with the
#    delta rebuilt the new file.
# 2. For short strong sums, on the similar and on an unrelated new file:
#    the weak-checksum hits that the strong sum rejected ("false" in the
#    -s statistics), the COPY commands of the delta, and whether the
#    patched file is right.  A hit that the strong sum fails to reject is
#    not counted as false: it becomes a COPY of the wrong block (in the
#    unrelated file every COPY is one), and the patch exits 0 with a wrong
#    file.
#
# Needs about 5 times BYTES free in the temporary directory, which is
# removed at the end.
set -eu

usage="usage: sh bench/blocksize.sh BUILD_DIR [BYTES [RUNS]]"
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
    echo "$usage" >&2
    exit 2
fi
[ -d "$1" ] || { echo "no build directory $1" >&2; exit 1; }
mivra=$(cd "$1" && pwd)/mivra
size=${2:-104857600}
runs=${3:-3}
[ -x "$mivra" ] || { echo "no mivra in $1: build it first" >&2; exit 1; }
for tool in hyperfine openssl python3 /usr/bin/time; do
    command -v "$tool" >/dev/null 2>&1 || { echo "needs $tool" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d /tmp/mivra-blocksize.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
echo "generating files in $work"
sh "$here/mkpair.sh" -u "$work" "$size"
cd "$work"
ls -l basis similar unrelated

# Times `command` into the CSV file `csv`, running `prepare` before each
# run.  hyperfine's warnings about a loaded machine would break up the
# table, so its messages are shown only when it fails.
timed() {
    hyperfine -N --style none --warmup 1 --runs "$runs" --prepare "$2" \
        --export-csv "$1" "$3" >hyperfine.log 2>&1 || { cat hyperfine.log >&2; exit 1; }
}

# The median of a hyperfine CSV (command,mean,stddev,median,...) in ms.
median_ms() {
    awk -F, 'NR == 2 { printf "%.0f", $4 * 1000 }' "$1"
}

# Fields of the delta statistics line, e.g. "literal[1 cmds, 2052 bytes,
# 3 cmdbytes] copy[2 cmds, 19997863 bytes, 0 false, 11 cmdbytes]"; a
# section whose counts are all 0 is left out of the line.
stat_field() {
    v=$(sed -n "s/.*delta statistics: .*$1.*/\\1/p" "$2")
    echo "${v:-0}"
}
lit_bytes() { stat_field 'literal\[[0-9]* cmds, \([0-9]*\) bytes' "$1"; }
copy_cmds() { stat_field 'copy\[\([0-9]*\) cmds' "$1"; }
false_hits() { stat_field 'copy\[[^]]*, \([0-9]*\) false' "$1"; }

# Patches the basis with `delta` and compares the result with `new`.
rebuilt() {
    rm -f out
    if "$mivra" patch basis "$1" out 2>/dev/null; then
        if cmp -s "$2" out; then echo ok; else echo DIFFERS; fi
    else
        echo "patch failed ($?)"
    fi
}

echo
echo "== similar new file: $(wc -c <similar) bytes against a $size-byte basis"
printf '%6s %4s %8s %10s %10s %10s %10s %7s %8s %9s  %s\n' \
    block sum blocks sig delta sig+delta literal "sig ms" "delta ms" "delta KiB" rebuilt
for conf in 512:8 1024:8 2048:8 4096:8 8192:8 2048:4 2048:16; do
    b=${conf%:*}
    s=${conf#*:}
    timed sig.csv "rm -f sig" "$mivra -b $b -S $s signature basis sig"
    timed delta.csv "rm -f delta" "$mivra delta sig similar delta"
    rm -f delta
    /usr/bin/time -f "peak %M" "$mivra" -s delta sig similar delta 2>err
    sig_bytes=$(wc -c <sig)
    delta_bytes=$(wc -c <"delta")
    blocks=$(((size + b - 1) / b))
    # The signature is a 12-byte header and one record per block.
    [ "$sig_bytes" -eq $((12 + blocks * (4 + s))) ] ||
        { echo "signature of $sig_bytes bytes, not 12 + $blocks * (4 + $s)" >&2; exit 1; }
    printf '%6d %4d %8d %10d %10d %10d %10d %7s %8s %9s  %s\n' \
        "$b" "$s" "$blocks" "$sig_bytes" "$delta_bytes" $((sig_bytes + delta_bytes)) \
        "$(lit_bytes err)" "$(median_ms sig.csv)" "$(median_ms delta.csv)" \
        "$(sed -n 's/^peak //p' err)" "$(rebuilt delta similar)"
done

echo
echo "== short strong sums: weak hits rejected by the strong sum, and the result"
printf '%6s %4s %-10s %10s %8s  %s\n' block sum "new file" false copies rebuilt
for b in 512 2048; do
    for s in 1 2 4 8; do
        "$mivra" -b "$b" -S "$s" signature basis sig
        for new in similar unrelated; do
            rm -f delta
            "$mivra" -s delta sig "$new" delta 2>err
            printf '%6d %4d %-10s %10s %8s  %s\n' "$b" "$s" "$new" "$(false_hits err)" \
                "$(copy_cmds err)" "$(rebuilt delta "$new")"
        done
    done
done
