#!/bin/sh
# A whole-file signature beside reading the same file: `mivra signature
# FILE /dev/null` against `cat FILE > /dev/null`, warm in the page cache,
# the commands alternated run by run so that a shared, noisy machine slows
# both alike.  Prints, per file, the median time of each and the ratio of
# the signature's to cat's (the target is at most 2).  How fast a file
# reads depends on how it was written (on Linux one written in large
# writes sits in large page-cache folios and reads faster), so compare
# files as the tool will meet them, e.g. a file and a `cp` of it.
# PEER=/path/to/other/mivra adds that binary's signature to the same
# alternation, and checks that both write the same signature.  Builds
# nothing; single-threaded.
#
#   sh bench/sig_cat_bench.sh BUILD_DIR FILE...
#   RUNS=N sets the timed runs per command (default 15).
set -eu

[ $# -ge 2 ] || { echo "usage: sh bench/sig_cat_bench.sh BUILD_DIR FILE..." >&2; exit 2; }
mivra=$(cd "$1" && pwd)/mivra
shift
[ -x "$mivra" ] || { echo "no mivra in the build dir: build it first" >&2; exit 1; }
runs=${RUNS:-15}
peer=${PEER:-}

work=$(mktemp -d /tmp/mivra-sigcat.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

for f in "$@"; do
    [ -r "$f" ] || { echo "cannot read $f" >&2; exit 1; }
    if [ -n "$peer" ]; then
        "$mivra" signature "$f" "$work/sig"
        "$peer" signature "$f" "$work/sig.peer"
        cmp "$work/sig" "$work/sig.peer"
    fi
    python3 - "$runs" "$f" "$mivra" "$peer" <<'EOF'
import os, statistics, subprocess, sys, time
runs, path, mivra, peer = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
cmds = [("cat", ["cat", path]), ("signature", [mivra, "signature", path, "/dev/null"])]
if peer:
    cmds.append(("peer signature", [peer, "signature", path, "/dev/null"]))
times = {name: [] for name, _ in cmds}
with open(os.devnull, "wb") as null:
    for r in range(runs + 1):  # the first round warms the cache and is not counted
        for name, argv in cmds:
            t0 = time.perf_counter()
            subprocess.run(argv, stdout=null, check=True)
            if r:
                times[name].append(time.perf_counter() - t0)
med = {name: statistics.median(ts) for name, ts in times.items()}
size = os.path.getsize(path)
line = "%s (%d bytes), medians of %d: cat %.1f ms, signature %.1f ms" % (
    path, size, runs, med["cat"] * 1e3, med["signature"] * 1e3)
if peer:
    line += ", peer %.1f ms" % (med["peer signature"] * 1e3)
print(line)
ratio = "  signature / cat: %.2f (target <= 2.00)" % (med["signature"] / med["cat"])
if peer:
    ratio += "; peer / cat: %.2f; signature / peer: %.2f" % (
        med["peer signature"] / med["cat"], med["signature"] / med["peer signature"])
print(ratio)
EOF
done
