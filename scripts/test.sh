#!/bin/sh
# Builds build/ (Release) and build-san/ (AddressSanitizer and
# UndefinedBehaviorSanitizer, Debug), reusing them when present, and runs
# every test in each.  Installs the Debian packages it needs when they are
# missing (as root).  Exits non-zero if a build or any test fails.
set -eu
cd "$(dirname "$0")/.."

. scripts/deps.sh
vx_need_packages cmake make g++ pkg-config libpopt-dev libgtest-dev groff-base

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
if [ "$status" -ne 0 ]; then
    echo "== tests FAILED"
else
    echo "== all tests passed"
fi
exit "$status"
