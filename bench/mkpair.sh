#!/bin/sh
# The benchmark corpus: a random basis and a new file made from it by about
# 1000 scattered small edits ("similar"), and with -u also a random file
# unrelated to the basis ("unrelated").  The generator and seeds are those
# of bench/delta_bench.sh, so at the default size of 100 MiB the files are
# byte for byte the ones it measures; a smaller size keeps the 1000 edits,
# which then lie closer together.
#
#   sh bench/mkpair.sh [-u] DIR [BYTES]
#
# Writes DIR/basis, DIR/similar and, with -u, DIR/unrelated.  BYTES is the
# basis length, at least 1000 (one edit per position at most).
set -eu

usage="usage: sh bench/mkpair.sh [-u] DIR [BYTES]"
unrelated=no
if [ "${1-}" = "-u" ]; then
    unrelated=yes
    shift
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "$usage" >&2
    exit 2
fi
dir=$1
size=${2:-104857600}
case $size in
    '' | *[!0-9]*) echo "$usage: BYTES must be a whole number" >&2; exit 2 ;;
esac
[ "$size" -ge 1000 ] || { echo "$usage: BYTES must be at least 1000" >&2; exit 2; }
for tool in openssl python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "needs $tool" >&2; exit 1; }
done
mkdir -p "$dir"

# Reproducible random bytes: AES-CTR keystream under a fixed passphrase.
stream() {
    openssl enc -aes-128-ctr -pass "pass:$1" -nosalt -pbkdf2 </dev/zero 2>/dev/null | head -c "$2"
}

stream basis "$size" >"$dir/basis"
if [ "$unrelated" = yes ]; then
    stream unrelated "$size" >"$dir/unrelated"
fi
# About 1000 edits at random places: overwrite, insert or delete 1 to 64
# bytes, so that most blocks still match but at shifted offsets.  The
# random sequence must stay exactly as it is: the seed and the order of the
# calls decide the bytes.
python3 - "$dir" <<'EOF'
import os, random, sys
d = sys.argv[1]
rng = random.Random(1)
data = open(os.path.join(d, "basis"), "rb").read()
cuts = sorted(rng.sample(range(len(data)), 1000))
out, prev = [], 0
for c in cuts:
    out.append(data[prev:c])
    n = rng.randint(1, 64)
    kind = rng.randrange(3)
    if kind == 0:
        out.append(rng.randbytes(n)); prev = c + n     # overwrite
    elif kind == 1:
        out.append(rng.randbytes(n)); prev = c         # insert
    else:
        prev = c + n                                   # delete
out.append(data[prev:])
open(os.path.join(d, "similar"), "wb").write(b"".join(out))
EOF
