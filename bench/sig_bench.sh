#!/bin/sh
# Signature generation beside MD4 alone: `mivra signature` with default
# options and `openssl dgst -md4` over the same 100 MiB file, both warm in
# the page cache, side by side in one hyperfine run.  Prints the median
# time of each and mivra's throughput as a fraction of openssl's (the
# target is at least 0.8).  Builds nothing.
#
#   sh bench/sig_bench.sh BUILD_DIR
set -eu

build=${1:?usage: sh bench/sig_bench.sh BUILD_DIR}
mivra=$(cd "$build" && pwd)/mivra
[ -x "$mivra" ] || { echo "no mivra in $build: build it first" >&2; exit 1; }
command -v hyperfine >/dev/null 2>&1 || { echo "needs hyperfine" >&2; exit 1; }
md4="openssl dgst -md4 -provider legacy -provider default"
$md4 /dev/null >/dev/null 2>&1 || { echo "openssl has no MD4 (legacy provider)" >&2; exit 1; }

work=$(mktemp -d /tmp/mivra-sigbench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
head -c 104857600 /dev/urandom > "$work/basis"
cat "$work/basis" > /dev/null

hyperfine --style basic --warmup 3 --runs 20 --export-csv "$work/times.csv" \
    -n openssl-md4 "$md4 $work/basis" \
    -n mivra-signature "$mivra signature $work/basis $work/sig"

# CSV columns: command,mean,stddev,median,user,system,min,max
awk -F, '
    $1 == "openssl-md4" { md4 = $4 }
    $1 == "mivra-signature" { sig = $4 }
    END {
        printf "median: openssl-md4 %.4f s, mivra-signature %.4f s\n", md4, sig
        printf "mivra-signature throughput / openssl-md4 throughput: %.2f (target >= 0.80)\n", md4 / sig
    }' "$work/times.csv"
