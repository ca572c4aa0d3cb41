#!/bin/sh
# The cost of the checksum record on the similar 100 MiB pair
# (bench/mkpair.sh): delta time with and without the record, and patch time
# of a plain and of a checked delta, best of ROUNDS rounds of all cases
# side by side, as ratios (goal: at most 1.10).  The delta with the record
# must be the plain one and 29 bytes more, and the patches of both deltas
# must rebuild the new file.
#
#   sh bench/record_bench.sh BUILD_DIR [ROUNDS]     (default 7)
#
# Needs openssl and python3 for the pair and about 420 MB in the temporary
# directory, removed at the end.
set -eu

usage="usage: sh bench/record_bench.sh BUILD_DIR [ROUNDS]"
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "$usage" >&2; exit 2; }
prog=$(cd "$1" && pwd)/record_bench
rounds=${2:-7}
[ -x "$prog" ] || { echo "no record_bench in $1: build it (needs libbenchmark-dev)" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d /tmp/mivra-record-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

echo "generating files in $work"
sh "$here/mkpair.sh" "$work"
"$prog" "$work" "$rounds"

# The record follows the plain delta's END: the bytes before it are those
# of the plain delta.
plain=$(wc -c < "$work/plain.delta")
head -c "$plain" "$work/checked.delta" | cmp - "$work/plain.delta"
[ "$(wc -c < "$work/checked.delta")" -eq $((plain + 29)) ]
echo "the checked delta is the plain one and a 29-byte record"
