#!/bin/sh
# Signature and delta by ranges on the 1 GiB pair: the timings of
# range_bench (1, 2, 4, 8 and 15 threads against one, side by side in each
# round), then the peak resident set of each thread count against the
# one-job function, each measured in a process of its own.  When DIR also
# holds the unrelated file (bench/mkpair.sh -u), its delta and checked
# delta are timed and measured too: a literal-heavy run, whose memory is
# what the join of the ranges holds.
#
#   sh bench/range_bench.sh BUILD [DIR [OUT [ROUNDS]]]
#
# DIR holds basis and similar (default /tmp/pair1g); OUT receives the
# outputs (default /tmp/par/bench).
set -eu
build=$1
dir=${2:-/tmp/pair1g}
out=${3:-/tmp/par/bench}
rounds=${4:-3}
mkdir -p "$out"
unrelated=
[ -f "$dir/unrelated" ] && unrelated=$dir/unrelated
"$build/range_bench" "$dir/basis" "$dir/similar" "$out" "$rounds" $unrelated
rss() {  # LABEL MODE NEW
    one=$("$build/range_bench" --rss "$2" 0 "$dir/basis" "$3" "$out")
    line="$1 peak RSS: one job $one KiB"
    for t in 1 2 4 8 15; do
        kib=$("$build/range_bench" --rss "$2" $t "$dir/basis" "$3" "$out")
        line="$line; $t: $kib KiB (+$(( (kib - one) / t )) KiB a thread)"
    done
    echo "$line"
}
for mode in sig delta checked; do
    rss $mode $mode "$dir/similar"
done
if [ -n "$unrelated" ]; then
    rss "unrelated delta" delta "$unrelated"
    rss "unrelated checked" checked "$unrelated"
fi
