#!/bin/sh
# Signature generation beside MD4 alone: `mivra signature` and
# `openssl dgst -md4` over the same random file, warm in the page cache,
# side by side in one hyperfine run per size (100 MiB and 1 GiB by
# default), single-threaded.  mivra runs twice: with default options (a
# signature reads 256 KiB at a time, 128 blocks of 2048 bytes, hashed 64
# side by side), and with the library's 64 KiB reads (-I 65536).  Prints
# the median time of each and mivra's throughput as a multiple of
# openssl's (the target is at least 3).  Builds nothing; installs
# hyperfine and openssl from Debian when they are missing (as root).
#
#   sh bench/sig_bench.sh BUILD_DIR [SIZE_MIB...]     (default sizes: 100 1024)
#   RUNS=N sets the timed runs per command (default 10).
set -eu

build=${1:?usage: sh bench/sig_bench.sh BUILD_DIR [SIZE_MIB...]}
shift
[ $# -gt 0 ] || set -- 100 1024
runs=${RUNS:-10}
mivra=$(cd "$build" && pwd)/mivra
[ -x "$mivra" ] || { echo "no mivra in $build: build it first" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../scripts/deps.sh
. "$here/../scripts/deps.sh"
vx_need_packages hyperfine openssl
md4="openssl dgst -md4 -provider legacy -provider default"
$md4 /dev/null >/dev/null 2>&1 || { echo "openssl has no MD4 (legacy provider)" >&2; exit 1; }

work=$(mktemp -d /tmp/mivra-sigbench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

for mib in "$@"; do
    head -c $((mib * 1048576)) /dev/urandom > "$work/basis"
    cat "$work/basis" > /dev/null
    # The two signatures must agree byte for byte before their times count.
    "$mivra" signature "$work/basis" "$work/sig.default"
    "$mivra" signature -I 65536 "$work/basis" "$work/sig.big"
    cmp "$work/sig.default" "$work/sig.big"

    hyperfine -N --style basic --warmup 2 --runs "$runs" --export-csv "$work/times.csv" \
        -n openssl-md4 "$md4 $work/basis" \
        -n mivra-signature "$mivra signature $work/basis $work/sig" \
        -n mivra-signature-I64k "$mivra signature -I 65536 $work/basis $work/sig" \
        > "$work/hyperfine.log" 2>&1 || { cat "$work/hyperfine.log" >&2; exit 1; }

    # CSV columns: command,mean,stddev,median,user,system,min,max
    awk -F, -v mib="$mib" '
        $1 == "openssl-md4" { md4 = $4 }
        $1 == "mivra-signature" { sig = $4 }
        $1 == "mivra-signature-I64k" { big = $4 }
        END {
            printf "%d MiB, medians: openssl-md4 %.1f ms, mivra-signature %.1f ms, with -I 65536 %.1f ms\n",
                mib, md4 * 1000, sig * 1000, big * 1000
            printf "%d MiB, mivra-signature throughput / openssl-md4: %.2f default, %.2f with -I 65536 (target >= 3.00)\n",
                mib, md4 / sig, md4 / big
        }' "$work/times.csv"
done
