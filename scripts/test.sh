#!/bin/sh
# Builds build/ (Release) and build-san/ (AddressSanitizer and
# UndefinedBehaviorSanitizer, Debug), reusing them when present, and runs
# every test in each, CTest's and the Python package's (pytest, with Debian's
# /usr/bin/python3).  Installs the Debian packages it needs when they are
# missing (as root).  Exits non-zero if a build or any test fails.
set -eu
cd "$(dirname "$0")/.."

. scripts/deps.sh
vx_need_packages cmake make g++ pkg-config libpopt-dev libxxhash-dev libgtest-dev groff-base \
    python3-dev pybind11-dev python3-pybind11 python3-pytest \
    python3-setuptools python3-wheel python3-pip zstd openssl python3-distributed mypy

jobs=$(nproc 2>/dev/null || echo 2)

echo "== building build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
echo "== building build-san/"
cmake -S . -B build-san -DVX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-san -j"$jobs"

# Both trees run even when the first fails, so one run shows every failure.
status=0
echo "== testing build/"
(cd build && ctest --output-on-failure -j"$jobs") || status=1
echo "== testing build-san/"
(cd build-san && ctest --output-on-failure -j"$jobs") || status=1
echo "== testing the Python package in build/"
VX_BUILD_DIR=build /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests || status=1
echo "== testing the Python package in build-san/"
# The module there is instrumented, so the interpreter loads the sanitizer
# runtimes first; the interpreter's own memory at exit is no leak of ours.
# The pip install test builds without sanitizers and has run above.
san_libs="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
LD_PRELOAD="$san_libs" ASAN_OPTIONS=detect_leaks=0 VEXA_SKIP_PIP=1 VX_BUILD_DIR=build-san \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests || status=1
if [ "$status" -ne 0 ]; then
    echo "== tests FAILED"
else
    echo "== all tests passed"
fi
exit "$status"
