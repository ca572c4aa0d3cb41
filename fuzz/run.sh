#!/bin/sh
# fuzz/run.sh TARGET SECONDS [JOBS]
#
# Fuzzes TARGET (loadsig, patch, delta or roundtrip) for SECONDS with JOBS
# parallel workers (default 1), in a clang build under build-fuzz/ of the
# source tree, which treats warnings as errors and compiles with VX_JOBS
# jobs (default 4).  The seeds in fuzz/corpus/TARGET/ are read but never
# written: new inputs go to build-fuzz/corpus/TARGET/, crashes, timeouts,
# leaks and out-of-memory inputs to build-fuzz/artifacts/TARGET/, worker
# logs to build-fuzz/logs/TARGET/.  With VX_FUZZ_SUM_PATH=scalar, sse2,
# avx2 or avx512 in the environment the delta and roundtrip targets run
# that checksum path instead of the CPU's highest.
set -eu

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 TARGET SECONDS [JOBS]" >&2
    exit 2
fi
target=$1
seconds=$2
jobs=${3:-1}
case $target in
    loadsig) max_len=4096 ;;
    patch) max_len=4096 ;;
    delta) max_len=16384 ;;
    roundtrip) max_len=8192 ;;
    *) echo "$0: unknown target $target" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

missing=
command -v clang++-14 >/dev/null 2>&1 || missing="$missing clang-14"
for pkg in libclang-rt-14-dev cmake libpopt-dev libxxhash-dev pkg-config; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
        missing="$missing $pkg"
done
if [ -n "$missing" ]; then
    apt-get update && apt-get install -y $missing
fi

# Runs for several targets may start together: one configures and builds
# at a time.
mkdir -p "$build"
flock "$build/.lock" sh -c '
    cmake -S "$1" -B "$2" -DVX_FUZZ=ON -DVX_WERROR=ON -DVX_BENCH=OFF -DBUILD_TESTING=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null &&
    cmake --build "$2" --target "$3_fuzz" -j"${VX_JOBS:-4}"' sh "$root" "$build" "$target"

corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
logs=$build/logs/$target
mkdir -p "$corpus" "$artifacts" "$logs"

# A single input may take 10 s before it counts as a hang; no single
# allocation of a correct run comes near 256 MB.
set -- -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=256 -print_final_stats=1 \
    -dict="$root/fuzz/vexa.dict" -artifact_prefix="$artifacts/"
cd "$logs"
if [ "$jobs" -gt 1 ]; then
    # Fork mode keeps going after a fault and sums up every worker's runs.
    set -- "$@" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1
fi
exec "$build/fuzz/${target}_fuzz" "$@" "$corpus" "$root/fuzz/corpus/$target"
