#!/bin/sh
# Signature, delta and patch on a real pair, the GCC 11.3.0 and 12.2.0
# source tarballs (about 690 MB and 723 MB), beside peer tools taken side by
# side in one hyperfine run per step; ratios are mivra time / peer time.
#
#   sh bench/gcc_bench.sh BUILD_DIR [WORKDIR]
#
# The pair comes from Debian's archive: `apt-get download gcc-11-source
# gcc-12-source`, the .tar.xz inside each .deb taken out with `dpkg-deb -x`
# and decompressed with xz to basis.tar (11.3.0) and new.tar (12.2.0).
# A WORKDIR given is kept, with the two .deb files and the two tarballs in
# it, so that a rerun downloads and decompresses nothing; without one the
# work happens in a temporary directory under /tmp, removed at the end.
# Either way about 4 GB of free space are needed while it runs.
#
# Measured, each with its peak resident memory (/usr/bin/time -f %M):
#   mivra signature     / openssl dgst -md4 (also given as throughput)
#   mivra delta         / zstd --patch-from=basis.tar --long=30 -T1
#                       / xdelta3 -B 1073741824 -e -s   (WITH_XDELTA=1 only:
#                         it takes tens of seconds a run)
#   mivra patch         / zstd -d --patch-from=basis.tar --long=30
#                       / xdelta3 -d                     (WITH_XDELTA=1)
# with the delta sizes, the share of new.tar that mivra's delta carries as
# literal data (from `mivra -s delta`), and a cmp of every patched output
# against new.tar.  RUNS=N sets the timed runs per command (default 3).
# Installs what it needs from Debian when missing (as root).
set -eu

[ $# -ge 1 ] || { echo "usage: sh bench/gcc_bench.sh BUILD_DIR [WORKDIR]" >&2; exit 2; }
mivra=$(cd "$1" && pwd)/mivra
[ -x "$mivra" ] || { echo "no mivra in $1: build it first" >&2; exit 1; }
runs=${RUNS:-3}
with_xdelta=${WITH_XDELTA:-0}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../scripts/deps.sh
. "$here/../scripts/deps.sh"
vx_need_packages hyperfine zstd xdelta3 openssl time xz-utils dpkg
md4="openssl dgst -md4 -provider legacy -provider default"
$md4 /dev/null >/dev/null 2>&1 || { echo "openssl has no MD4 (legacy provider)" >&2; exit 1; }

if [ $# -ge 2 ]; then
    mkdir -p "$2"
    work=$(cd "$2" && pwd)
    keep=1
else
    work=$(mktemp -d /tmp/mivra-gcc-bench.XXXXXX)
    keep=0
fi
# The outputs of the runs go in their own directory, removed at the end in
# either case: only the downloads and the tarballs are worth keeping.
run="$work/run"
cleanup() {
    if [ "$keep" = 1 ]; then rm -rf "$run"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
rm -rf "$run"
mkdir -p "$run"
cd "$work"

# fetch PKG OUT: the package's GCC source tarball, decompressed, as OUT.
fetch() {
    pkg=$1
    out=$2
    [ -s "$out" ] && return 0
    for deb in "$pkg"_*.deb; do break; done
    if [ ! -s "$deb" ]; then
        echo "== downloading $pkg"
        # A directory of mktemp's is closed to apt's sandbox user: download
        # as root, which is who runs this anyway.
        get="apt-get -o APT::Sandbox::User=root download"
        $get "$pkg" || { apt-get update && $get "$pkg"; }
        for deb in "$pkg"_*.deb; do break; done
    fi
    rm -rf "x-$pkg"
    dpkg-deb -x "$deb" "x-$pkg"
    # The package also carries other tarballs (gm2 and so on): take GCC's.
    xzfile=$(find "x-$pkg" -name 'gcc-*.tar.xz' | head -1)
    [ -n "$xzfile" ] || { echo "no gcc-*.tar.xz in $pkg" >&2; exit 1; }
    echo "== decompressing $(basename "$xzfile") to $out"
    xz -dc "$xzfile" > "$out.part"
    mv "$out.part" "$out"
    rm -rf "x-$pkg"
}
fetch gcc-11-source basis.tar
fetch gcc-12-source new.tar
ls -l basis.tar new.tar
new_size=$(stat -c %s new.tar)
cat basis.tar new.tar > /dev/null

B=$run
zlong="--long=30"
xwin=1073741824

# rss NAME CMD...: runs CMD once under /usr/bin/time and records its peak
# resident set size in KiB; the command's standard error goes to
# $B/NAME.err.  These runs also make the outputs that are checked below.
rss() {
    name=$1
    shift
    /usr/bin/time -o "$B/$name.rss" -f %M "$@" > /dev/null 2> "$B/$name.err" ||
        { cat "$B/$name.err" >&2; echo "$name failed" >&2; exit 1; }
    printf '%s\t%s\n' "$name" "$(tail -1 "$B/$name.rss")" >> "$B/rss.tsv"
}
: > "$B/rss.tsv"

echo
echo "== single runs: outputs, peak memory, checks"
rss "mivra signature" "$mivra" signature basis.tar "$B/sig"
# shellcheck disable=SC2086  # the command's words
rss "openssl md4" $md4 basis.tar
rss "mivra delta" "$mivra" -s delta "$B/sig" new.tar "$B/new.vx"
rss "zstd --patch-from" zstd -q -f -T1 --patch-from=basis.tar $zlong new.tar -o "$B/new.zst"
[ "$with_xdelta" = 1 ] && rss "xdelta3 -e" xdelta3 -f -B $xwin -e -s basis.tar new.tar "$B/new.xd3"
rss "mivra patch" "$mivra" patch basis.tar "$B/new.vx" "$B/out.vx"
rss "zstd -d --patch-from" zstd -q -d -f --patch-from=basis.tar $zlong "$B/new.zst" -o "$B/out.zst"
[ "$with_xdelta" = 1 ] && rss "xdelta3 -d" xdelta3 -f -B $xwin -d -s basis.tar "$B/new.xd3" "$B/out.xd3"
for t in vx zst xd3; do
    [ -e "$B/out.$t" ] || continue
    cmp new.tar "$B/out.$t" && echo "patch from new.$t rebuilds new.tar"
    rm -f "$B/out.$t"
done
stats=$(grep 'delta statistics' "$B/mivra delta.err")
echo "$stats"

# hyperfine's CSV columns: command,mean,stddev,median,user,system,min,max
bench() {
    csv=$1
    shift
    hyperfine -N --style basic --warmup 1 --runs "$runs" --export-csv "$B/$csv" "$@"
}

echo
echo "== signature of basis.tar ($runs runs each)"
bench sig.csv --prepare "rm -f $B/sig.t" \
    -n "mivra signature" "$mivra signature basis.tar $B/sig.t" \
    -n "openssl md4" "$md4 basis.tar"

echo
echo "== delta of new.tar against basis.tar ($runs runs each)"
if [ "$with_xdelta" = 1 ]; then
    set -- -n "xdelta3 -e" "xdelta3 -f -B $xwin -e -s basis.tar new.tar $B/new.xd3.t"
else
    set --
fi
bench delta.csv --prepare "rm -f $B/new.vx.t $B/new.zst.t $B/new.xd3.t" \
    -n "mivra delta" "$mivra delta $B/sig new.tar $B/new.vx.t" \
    -n "zstd --patch-from" "zstd -q -f -T1 --patch-from=basis.tar $zlong new.tar -o $B/new.zst.t" \
    "$@"
rm -f "$B/new.vx.t" "$B/new.zst.t" "$B/new.xd3.t"

echo
echo "== patch of basis.tar to new.tar ($runs runs each)"
if [ "$with_xdelta" = 1 ]; then
    set -- -n "xdelta3 -d" "xdelta3 -f -B $xwin -d -s basis.tar $B/new.xd3 $B/out"
else
    set --
fi
bench patch.csv --prepare "rm -f $B/out" \
    -n "mivra patch" "$mivra patch basis.tar $B/new.vx $B/out" \
    -n "zstd -d --patch-from" "zstd -q -d -f --patch-from=basis.tar $zlong $B/new.zst -o $B/out" \
    "$@"
rm -f "$B/out"

echo
echo "== results (mivra time / peer time; medians of $runs runs)"
{
    for f in sig delta patch; do tail -n +2 "$B/$f.csv" | sed "s/^/T,/"; done
    sed 's/^/M\t/' "$B/rss.tsv"
    for t in vx zst xd3; do
        [ -e "$B/new.$t" ] && printf 'S\tnew.%s\t%s\n' "$t" "$(stat -c %s "$B/new.$t")"
    done
    printf 'S\tsig\t%s\n' "$(stat -c %s "$B/sig")"
    printf 'L\t%s\n' "$stats"
} | awk -v new_size="$new_size" '
    BEGIN { FS = "," }
    /^T,/ { med[$2] = $5; order[++n] = $2; next }
    /^M\t/ { split($0, a, "\t"); rss[a[2]] = a[3]; next }
    /^S\t/ { split($0, a, "\t"); size[a[2]] = a[3]; next }
    /^L\t/ {
        # literal[N cmds, BYTES bytes, ...]
        if (match($0, /literal\[[0-9]+ cmds, [0-9]+ bytes/)) {
            s = substr($0, RSTART, RLENGTH)
            sub(/.*cmds, /, "", s)
            sub(/ bytes/, "", s)
            lit = s + 0
        } else lit = 0
        next
    }
    function ratio(a, b, goal) {
        if (!(a in med) || !(b in med)) return
        printf "  %-18s / %-22s %5.2f%s\n", a, b, med[a] / med[b], goal
    }
    END {
        for (i = 1; i <= n; i++) {
            c = order[i]
            printf "  %-24s %8.2f s   peak %7.1f MiB\n", c, med[c], rss[c] / 1024
        }
        print ""
        ratio("mivra signature", "openssl md4", "")
        printf "  (mivra signature throughput: %.2fx openssl md4)\n", med["openssl md4"] / med["mivra signature"]
        ratio("mivra delta", "zstd --patch-from", "   (goal <= 0.30)")
        ratio("mivra delta", "xdelta3 -e", "")
        ratio("mivra patch", "zstd -d --patch-from", "")
        ratio("mivra patch", "xdelta3 -d", "")
        print ""
        printf "  new.tar %d bytes; signature %d bytes\n", new_size, size["sig"]
        printf "  delta sizes: mivra %d", size["new.vx"]
        printf ", zstd %d", size["new.zst"]
        if ("new.xd3" in size) printf ", xdelta3 %d", size["new.xd3"]
        print ""
        printf "  literal data in the mivra delta: %d bytes, %.1f%% of new.tar\n", lit, 100 * lit / new_size
    }'
