#!/bin/sh
# Patch speed on the 100 MiB random similar pair (bench/mkpair.sh), taken
# side by side in one hyperfine run and reported as ratios:
#   mivra patch / xdelta3 -d        (goal: at most 0.5)
#   mivra patch / cat basis > out   (goal: at most 1.5)
#   mivra patch to a file / to standard output redirected to a file: the
#     cost of looking for zero blocks (only a named output gets holes; this
#     pair has none, so the check finds nothing and costs what it costs)
# the peak memory (maximum resident set) of one run of each, and the system
# calls of one patch run when strace is there.
#
#   sh bench/patch_bench.sh BUILD_DIR [RUNS]
#
# Installs hyperfine, xdelta3, time and python3 from Debian when they are
# missing (as root).  Needs about 700 MB in the temporary directory, removed
# at the end.
set -eu

[ $# -ge 1 ] || { echo "usage: sh bench/patch_bench.sh BUILD_DIR [RUNS]" >&2; exit 2; }
mivra=$(cd "$1" && pwd)/mivra
runs=${2:-20}
[ -x "$mivra" ] || { echo "no mivra in $1: build it first" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../scripts/deps.sh
. "$here/../scripts/deps.sh"
vx_need_packages hyperfine xdelta3 time python3 openssl

work=$(mktemp -d /tmp/mivra-patch-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "generating files in $work"
sh "$here/mkpair.sh" "$work"
"$mivra" signature basis sig
"$mivra" delta sig similar delta
xdelta3 -f -e -s basis similar similar.xd3
ls -l basis similar delta similar.xd3

# Outputs are removed before each run: overwriting a file that is still
# being written back makes the open wait, whichever command runs.
echo
echo "== patch, similar new file ($runs runs each)"
hyperfine --style basic --warmup 2 --runs "$runs" --export-json times.json \
    --prepare "rm -f out" \
    -n "mivra patch" "$mivra patch basis delta out" \
    -n "mivra patch >out" "$mivra patch basis delta >out" \
    -n "xdelta3 -d" "xdelta3 -f -d -s basis similar.xd3 out" \
    -n "cat basis >out" "cat basis >out"
"$mivra" patch basis delta out && cmp similar out && echo "mivra patch rebuilds the new file"

python3 - times.json <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
def ms(name): return 1000 * r[name]["median"]
mine = ms("mivra patch")
print()
print("medians: " + ", ".join("%s %.1f ms" % (k, ms(k)) for k in r))
print("mivra patch / xdelta3 -d:       %.2f  (goal <= 0.5)" % (mine / ms("xdelta3 -d")))
print("mivra patch / cat basis >out:   %.2f  (goal <= 1.5)" % (mine / ms("cat basis >out")))
print("zero check: file / stdout:      %.2f  (user time %.1f / %.1f ms)" % (
    mine / ms("mivra patch >out"), 1000 * r["mivra patch"]["user"],
    1000 * r["mivra patch >out"]["user"]))
PY

echo
echo "== peak memory of one run (maximum resident set, KiB)"
for name in "mivra patch" "mivra patch >out" "xdelta3 -d" "cat basis >out"; do
    rm -f out
    case $name in
        "mivra patch") set -- "$mivra" patch basis delta out ;;
        "mivra patch >out") set -- "$mivra" patch basis delta ;;
        "xdelta3 -d") set -- xdelta3 -f -d -s basis similar.xd3 out ;;
        *) set -- cat basis ;;
    esac
    case $name in
        *">out") /usr/bin/time -f "%M" -o rss.txt "$@" >out ;;
        *) /usr/bin/time -f "%M" -o rss.txt "$@" ;;
    esac
    printf '%-18s %s\n' "$name" "$(cat rss.txt)"
done

if command -v strace >/dev/null 2>&1; then
    echo
    echo "== system calls of one mivra patch run"
    rm -f out
    strace -f -c -o strace.txt "$mivra" patch basis delta out
    head -7 strace.txt
    tail -1 strace.txt
fi
