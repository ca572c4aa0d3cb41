#!/bin/sh
# Builds mivra in build/ and runs one round trip on a generated sample: the
# signature of a basis, the delta of an edited copy against it, the patch
# that rebuilds the copy from the basis, and cmp to prove it.  Installs the
# Debian packages it needs when they are missing (as root).
set -eu
cd "$(dirname "$0")/.."

. scripts/deps.sh
vx_need_packages cmake make g++ pkg-config libpopt-dev libxxhash-dev libgtest-dev

jobs=$(nproc 2>/dev/null || echo 2)
echo "== building build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs" --target mivra
mivra=$(pwd)/build/mivra

dir=build/example
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

# A few MB of text from a fixed linear congruential generator, so every
# machine makes the same pair; the new file changes, inserts and deletes
# lines of the basis and appends a tail.
echo "== generating basis.txt and new.txt"
LC_ALL=C awk 'BEGIN {
    x = 12345
    for (i = 1; i <= 60000; i++) {
        line = sprintf("%06d", i)
        for (w = 0; w < 8; w++) {
            x = (x * 69069 + 1) % 4294967296
            line = line " " sprintf("%x", x)
        }
        print line
    }
}' > basis.txt
LC_ALL=C awk '
    NR % 5000 == 17 { print "changed line " NR; next }
    NR % 7919 == 0  { print "inserted before " NR; print "and one more" }
    NR >= 30000 && NR < 30400 { next }
    { print }
    END { for (i = 0; i < 100; i++) print "appended line " i }
' basis.txt > new.txt
ls -l basis.txt new.txt

echo "== mivra signature basis.txt basis.sig"
"$mivra" signature basis.txt basis.sig
echo "== mivra -s delta basis.sig new.txt new.delta"
"$mivra" -s delta basis.sig new.txt new.delta
echo "== mivra -s patch basis.txt new.delta new.out"
"$mivra" -s patch basis.txt new.delta new.out
ls -l basis.sig new.delta new.out

echo "== cmp new.txt new.out"
cmp new.txt new.out
echo "== round trip OK: new.out is byte for byte new.txt"
