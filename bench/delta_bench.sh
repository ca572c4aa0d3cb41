#!/bin/sh
# Delta and patch speed and memory against xdelta3 and zstd, on a 100 MiB
# random basis and two new files: one made from the basis by about 1000
# scattered small edits ("similar"), one unrelated to it ("unrelated").
#
#   sh bench/delta_bench.sh BUILD_DIR [RUNS]
#
# Times come from hyperfine (RUNS timed runs each, default 5, one warm-up);
# "mivra delta" includes loading the signature, whose own making is timed
# apart.  Peak memory comes from /usr/bin/time.  Needs about 1 GB free in
# the temporary directory, which is removed at the end.
set -eu

[ $# -ge 1 ] || { echo "usage: sh bench/delta_bench.sh BUILD_DIR [RUNS]" >&2; exit 2; }
mivra=$(cd "$1" && pwd)/mivra
runs=${2:-5}
[ -x "$mivra" ] || { echo "no mivra in $1: build it first" >&2; exit 1; }
for tool in hyperfine xdelta3 zstd /usr/bin/time; do
    command -v "$tool" >/dev/null 2>&1 || { echo "needs $tool" >&2; exit 1; }
done

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/mivra-delta-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "generating files in $work"
sh "$here/mkpair.sh" -u "$work"
ls -l basis similar unrelated

echo
echo "== signature of the basis (not part of the delta times)"
hyperfine --style basic --warmup 1 --runs "$runs" --prepare "rm -f sig" \
    -n "mivra signature" "$mivra signature basis sig"
ls -l sig

for new in similar unrelated; do
    echo
    echo "== delta, $new new file"
    # Outputs are removed before each run: overwriting a file that is still
    # being written back makes the open wait, whichever tool runs.
    hyperfine --style basic --warmup 1 --runs "$runs" \
        --prepare "rm -f $new.mivra" --prepare "rm -f $new.xd3" --prepare "rm -f $new.zst" \
        -n "mivra delta" "$mivra delta sig $new $new.mivra" \
        -n "xdelta3 -e" "xdelta3 -f -e -s basis $new $new.xd3" \
        -n "zstd --patch-from" "zstd -q -f --patch-from=basis --long=27 $new -o $new.zst"
    ls -l "$new.mivra" "$new.xd3" "$new.zst"

    echo
    echo "== patch, $new new file"
    hyperfine --style basic --warmup 1 --runs "$runs" \
        --prepare "rm -f $new.out" --prepare "rm -f $new.xout" \
        -n "mivra patch" "$mivra patch basis $new.mivra $new.out" \
        -n "xdelta3 -d" "xdelta3 -f -d -s basis $new.xd3 $new.xout"
    cmp "$new" "$new.out" && cmp "$new" "$new.xout" && echo "both patches rebuild $new"
done

echo
echo "== peak memory (maximum resident set size)"
mem() {
    name=$1
    shift
    eval "out=\${$#}"
    rm -f "$out"
    /usr/bin/time -f "$name: %M KiB, %e s" "$@" 2>&1 >/dev/null | tail -1
}
mem "mivra signature" "$mivra" signature basis sig
for new in similar unrelated; do
    mem "mivra delta $new" "$mivra" delta sig "$new" "$new.mivra"
    mem "mivra patch $new" "$mivra" patch basis "$new.mivra" "$new.out"
    mem "xdelta3 -e $new" xdelta3 -f -e -s basis "$new" "$new.xd3"
    mem "xdelta3 -d $new" xdelta3 -f -d -s basis "$new.xd3" "$new.xout"
    mem "zstd --patch-from $new" zstd -q -f --patch-from=basis --long=27 "$new" -o "$new.zst"
done
ls -l sig
