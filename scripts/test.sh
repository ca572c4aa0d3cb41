#!/bin/sh
# Builds four trees, reusing them when present, and runs every test in them:
#   build/        g++, Release: CTest and the Python package's tests (pytest,
#                 with Debian's /usr/bin/python3)
#   build-san/    g++, Debug, AddressSanitizer and UndefinedBehaviorSanitizer:
#                 CTest and pytest
#   build-clang/  clang++ 14, Release: CTest
#   build-fuzz/   clang++ 14 with libFuzzer (fuzz/run.sh): a short run of each
#                 fuzz target from its seed corpus, which fails on any crash,
#                 hang, leak or runaway allocation
# Every tree treats compiler warnings as errors.  Installs the Debian
# packages it needs when they are missing (as root).  Exits non-zero if a
# build or any test fails.  VX_JOBS caps the parallel jobs (default: every
# processor); VX_FUZZ_SECONDS sets each fuzz run's length (default 20).
set -eu
cd "$(dirname "$0")/.."

. scripts/deps.sh
vx_need_packages cmake make g++ clang libclang-rt-14-dev pkg-config libpopt-dev libxxhash-dev \
    libgtest-dev groff-base \
    python3-dev pybind11-dev python3-pybind11 python3-pytest \
    python3-setuptools python3-wheel python3-pip zstd openssl python3-distributed mypy

jobs=${VX_JOBS:-$(nproc 2>/dev/null || echo 2)}
fuzz_seconds=${VX_FUZZ_SECONDS:-20}
fuzz_targets="loadsig patch delta roundtrip"

# build_tree DIR CMAKE-ARGS...: configures and builds DIR, warnings as errors.
build_tree() {
    dir=$1
    shift
    echo "== building $dir/"
    cmake -S . -B "$dir" -DVX_WERROR=ON "$@"
    cmake --build "$dir" -j"$jobs"
}

build_tree build -DCMAKE_BUILD_TYPE=Release
build_tree build-san -DVX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
build_tree build-clang -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14

# Every tree runs even when one fails, so one run shows every failure.
status=0
echo "== testing build/"
(cd build && ctest --output-on-failure -j"$jobs") || status=1
echo "== testing build-san/"
(cd build-san && ctest --output-on-failure -j"$jobs") || status=1
echo "== testing build-clang/"
(cd build-clang && ctest --output-on-failure -j"$jobs") || status=1
echo "== testing the Python package in build/"
VX_BUILD_DIR=build /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests || status=1
echo "== testing the Python package in build-san/"
# The module there is instrumented, so the interpreter loads the sanitizer
# runtimes first; the interpreter's own memory at exit is no leak of ours.
# The pip install test builds without sanitizers and has run above.
san_libs="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
LD_PRELOAD="$san_libs" ASAN_OPTIONS=detect_leaks=0 VEXA_SKIP_PIP=1 VX_BUILD_DIR=build-san \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests || status=1

echo "== fuzzing each target for ${fuzz_seconds}s in build-fuzz/"
# The targets run side by side, each logging to build-fuzz/ci-<target>.log;
# fuzz/run.sh builds one at a time.  A failing run shows the end of its log,
# which names the input saved under build-fuzz/artifacts/<target>/.
mkdir -p build-fuzz
pids=""
for t in $fuzz_targets; do
    sh fuzz/run.sh "$t" "$fuzz_seconds" >"build-fuzz/ci-$t.log" 2>&1 &
    pids="$pids $!"
done
set -- $pids
for t in $fuzz_targets; do
    if wait "$1"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/ci-$t.log")
        echo "fuzz $t: $runs runs, no failure"
    else
        echo "fuzz $t FAILED; the end of build-fuzz/ci-$t.log:"
        tail -n 40 "build-fuzz/ci-$t.log"
        status=1
    fi
    shift
done

if [ "$status" -ne 0 ]; then
    echo "== tests FAILED"
else
    echo "== all tests passed"
fi
exit "$status"
