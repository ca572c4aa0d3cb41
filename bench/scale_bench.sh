#!/bin/sh
# Delta speed as the signature grows, as ratios taken side by side in one
# run (RUNS timed runs each, default 10, one warm-up):
#
#   own/1g     the 100 MiB similar file against its own basis's signature
#              (51,200 records) and against the signature of a 1 GiB basis
#              that starts with that basis (524,288 records): the same
#              matches, a signature ten times the size
#   1g/cat     the 1 GiB similar pair's delta against `cat new > /dev/null`
#   8m         100 MiB of unrelated data against a signature of 8,388,608
#              records (a 16 GiB basis), next to the same file against its
#              100 MiB basis's signature: records of evenly spread weak sums
#              (8m-sig), and of weak sums spread as those of random blocks
#              are (8m-blocks: the byte sums crowd a fifth of their range,
#              so one window in a hundred has some record's weak sum); the
#              scan alone against its gather limit is search_bench's
#              ScanAgainstGather with 8388608 records
#
#   sh bench/scale_bench.sh BUILD_DIR PAIR PAIR1G [WORK] [RUNS]
#
# PAIR holds basis, similar, unrelated and basis.sig (bench/mkpair.sh -u,
# 100 MiB); PAIR1G holds basis, similar and basis.sig (1 GiB).  WORK (a
# temporary directory by default, removed at the end) receives the 1 GiB
# basis made of PAIR/basis and 924 MiB of other random bytes, its
# signature, and the 8M-record signature; given, it is kept and reused.
set -eu

usage="usage: sh bench/scale_bench.sh BUILD_DIR PAIR PAIR1G [WORK] [RUNS]"
[ $# -ge 3 ] || { echo "$usage" >&2; exit 2; }
mivra=$(cd "$1" && pwd)/mivra
pair=$(cd "$2" && pwd)
pair1g=$(cd "$3" && pwd)
runs=${5:-10}
[ -x "$mivra" ] || { echo "no mivra in $1: build it first" >&2; exit 1; }
for tool in openssl python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "needs $tool" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ge 4 ]; then
    mkdir -p "$4"
    work=$(cd "$4" && pwd)
else
    work=$(mktemp -d /tmp/mivra-scale-bench.XXXXXX)
    trap 'rm -rf "$work"' EXIT
fi
cd "$work"

if [ ! -s basis1g.sig ]; then
    echo "making the 1 GiB basis that starts with $pair/basis, and its signature"
    { cat "$pair/basis"
      openssl enc -aes-128-ctr -pass pass:scale -nosalt -pbkdf2 </dev/zero 2>/dev/null |
          head -c $((924 * 1024 * 1024)); } >basis1g
    "$mivra" signature basis1g basis1g.sig
    rm -f basis1g
fi
[ -s sig8m.sig ] || python3 "$here/mksig.py" random sig8m.sig 8388608
[ -s blocks8m.sig ] || python3 "$here/mksig.py" blocks blocks8m.sig 8388608

# Each pair of commands runs alternately, RUNS times after a warm-up, so
# that both see the same machine; the ratio is of the medians.
python3 - "$runs" "$mivra" "$pair" "$pair1g" <<'EOF'
import statistics, subprocess, sys, time
runs, mivra, pair, pair1g = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

def timed(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True)
    return time.perf_counter() - t0

def ratio(what, a, b):
    (na, ca), (nb, cb) = a, b
    timed(ca), timed(cb)
    ta, tb = [], []
    for _ in range(runs):
        ta.append(timed(ca))
        tb.append(timed(cb))
    ma, mb = statistics.median(ta), statistics.median(tb)
    print(f"{what}: {na} {ma:.3f} s, {nb} {mb:.3f} s (medians of {runs}); "
          f"{na}/{nb} {ma / mb:.2f}x (min {min(ta) / min(tb):.2f}x)", flush=True)

delta = f"{mivra} delta"
ratio("100 MiB similar", ("1g-sig", f"{delta} basis1g.sig {pair}/similar /dev/null"),
      ("own-sig", f"{delta} {pair}/basis.sig {pair}/similar /dev/null"))
ratio("1 GiB similar pair", ("delta", f"{delta} {pair1g}/basis.sig {pair1g}/similar /dev/null"),
      ("cat", f"cat {pair1g}/similar > /dev/null"))
ratio("100 MiB unrelated", ("8m-sig", f"{delta} sig8m.sig {pair}/unrelated /dev/null"),
      ("own-sig", f"{delta} {pair}/basis.sig {pair}/unrelated /dev/null"))
ratio("100 MiB unrelated", ("8m-blocks", f"{delta} blocks8m.sig {pair}/unrelated /dev/null"),
      ("own-sig", f"{delta} {pair}/basis.sig {pair}/unrelated /dev/null"))
EOF
