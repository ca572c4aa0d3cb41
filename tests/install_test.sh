#!/bin/sh
# Installs a built tree into a temporary prefix and uses it as an outside
# project would: the installed layout and soname; the shared library's
# exported names, which must be exactly those libvexa.h declares; the
# embedding example built through pkg-config (shared and static) and
# through a CMake project with find_package (both imported targets), each
# run; and the installed man page, which must carry the project version,
# render without warnings and name every option of `mivra --help`.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CMAKE_GENERATOR LIBDIR VERSION
# Exit status 0 on success, 77 when a tool it needs is missing, 1 on failure.
set -eu
LC_ALL=C  # one collation for sort and comm
export LC_ALL

build=$1 src=$2 cc=$3 generator=$4 libdir=$5 version=$6
major=${version%%.*}
minor_version=${version%.*}

fail() { echo "install_test: FAIL: $*" >&2; exit 1; }
skip() { echo "install_test: skipped: $*"; exit 77; }

for tool in pkg-config nm readelf ldd; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vx-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
tmp=$(cd "$tmp" && pwd -P)  # as ldd will print it
prefix=$tmp/prefix
lib=$prefix/$libdir

# Runs a command with its output kept aside, shown only when it fails.
quietly() {
    what=$1
    shift
    "$@" >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; fail "$what"; }
}

quietly "cmake --install" cmake --install "$build" --prefix "$prefix"

# ---- Layout -------------------------------------------------------------
for f in bin/mivra include/libvexa.h "$libdir/libvexa.a" "$libdir/libvexa.so.$version" \
         "$libdir/pkgconfig/libvexa.pc" "$libdir/cmake/libvexa/libvexaConfig.cmake" \
         "$libdir/cmake/libvexa/libvexaConfigVersion.cmake" share/man/man1/mivra.1; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
done
[ "$(readlink "$lib/libvexa.so")" = "libvexa.so.$major" ] ||
    fail "libvexa.so does not point to libvexa.so.$major"
[ "$(readlink "$lib/libvexa.so.$major")" = "libvexa.so.$version" ] ||
    fail "libvexa.so.$major does not point to libvexa.so.$version"
readelf -d "$lib/libvexa.so.$version" | grep -q "Library soname: \[libvexa.so.$major\]" ||
    fail "the soname of libvexa.so.$version is not libvexa.so.$major"
"$prefix/bin/mivra" --version | head -n 1 | grep -q "^mivra (libvexa $version) " ||
    fail "the installed mivra does not report libvexa $version"
head -n 1 "$prefix/share/man/man1/mivra.1" | grep -q -F " \"mivra $version\" " ||
    fail "the installed man page does not name mivra $version"

# ---- Exported names -----------------------------------------------------
# Internal functions have C++ linkage: names are demangled and cut at their
# parameter list, so that each list holds plain names.
symbols() {
    nm -C "$@" | sed -n 's/^[0-9a-f]* [A-Za-z] \([A-Za-z_][A-Za-z0-9_:]*\).*$/\1/p' | sort -u
}
symbols -D --defined-only "$lib/libvexa.so" >"$tmp/exported"
symbols -g --defined-only "$lib/libvexa.a" 2>/dev/null | grep '^vx_' >"$tmp/static" || true

# The header's names, found independently of the generated version script:
# functions from the compiler's own list of the prototypes it has seen,
# variables from the extern lines.
if "$cc" -x c -fsyntax-only -aux-info "$tmp/aux" "$src/include/libvexa.h" 2>/dev/null; then
    {
        grep 'libvexa\.h:' "$tmp/aux" | sed -n 's/^[^(]*[ *]\(vx_[A-Za-z0-9_]*\) *(.*/\1/p'
        grep '^extern ' "$src/include/libvexa.h" |
            sed -n 's/^.*[ *]\(vx_[A-Za-z0-9_]*\) *\(\[\]\)\{0,1\} *;.*$/\1/p'
    } | sort -u >"$tmp/public"
    [ -s "$tmp/public" ] || fail "found no public names in libvexa.h"
    missing=$(comm -23 "$tmp/public" "$tmp/exported" | tr '\n' ' ')
    extra=$(comm -13 "$tmp/public" "$tmp/exported" | tr '\n' ' ')
    [ -z "$missing" ] || fail "declared in libvexa.h but not exported: $missing"
    [ -z "$extra" ] || fail "exported but not declared in libvexa.h: $extra"
else
    echo "install_test: $cc has no -aux-info; comparing with the static library only"
    grep -q . "$tmp/exported" || fail "libvexa.so exports nothing"
    cp "$tmp/exported" "$tmp/public"
fi

# Internal names: defined globally in the static library, not public.  The
# two named ones must be among them, so the check is never empty.
comm -23 "$tmp/static" "$tmp/public" >"$tmp/internal"
for name in vx_scoop_read vx_job_new; do
    grep -qx "$name" "$tmp/internal" || fail "$name is not an internal name of libvexa.a"
done
leaked=$(comm -12 "$tmp/internal" "$tmp/exported" | tr '\n' ' ')
[ -z "$leaked" ] || fail "libvexa.so exports internal names: $leaked"

# ---- Through pkg-config ---------------------------------------------------
PKG_CONFIG_PATH=$lib/pkgconfig
export PKG_CONFIG_PATH
[ "$(pkg-config --modversion libvexa)" = "$version" ] || fail "pkg-config: wrong version"
cflags=$(pkg-config --cflags libvexa)
warnings="-std=c99 -Wall -Wextra -Werror"

# shellcheck disable=SC2086 # the flags are lists of words
quietly "pkg-config: building against libvexa.so" \
    "$cc" $warnings $cflags -o "$tmp/memdelta_pc" "$src/examples/memdelta.c" \
    $(pkg-config --libs libvexa)
readelf -d "$tmp/memdelta_pc" | grep -q "NEEDED.*\[libvexa.so.$major\]" ||
    fail "pkg-config: the program does not use libvexa.so.$major"
LD_LIBRARY_PATH=$lib "$tmp/memdelta_pc" || fail "pkg-config: memdelta (shared) failed"

# -l:libvexa.a takes the archive although the shared library lies beside
# it; everything else is what --static asks for (the C++ runtime).
static_libs=$(pkg-config --static --libs libvexa | sed 's/-lvexa\( \|$\)/-l:libvexa.a\1/')
# shellcheck disable=SC2086
quietly "pkg-config: building against libvexa.a" \
    "$cc" $warnings $cflags -o "$tmp/memdelta_pc_static" "$src/examples/memdelta.c" $static_libs
if readelf -d "$tmp/memdelta_pc_static" | grep -q 'NEEDED.*libvexa'; then
    fail "pkg-config: the static program needs libvexa.so"
fi
"$tmp/memdelta_pc_static" || fail "pkg-config: memdelta (static) failed"

# ---- Through find_package -------------------------------------------------
# A C-only project: the imported targets must bring what C lacks.
mkdir "$tmp/outside"
cat >"$tmp/outside/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(outside C)
find_package(libvexa $minor_version REQUIRED)
add_executable(memdelta_static "$src/examples/memdelta.c")
target_link_libraries(memdelta_static PRIVATE libvexa::vexa)
add_executable(memdelta_shared "$src/examples/memdelta.c")
target_link_libraries(memdelta_shared PRIVATE libvexa::vexa_shared)
EOF
quietly "find_package: configuring" \
    cmake -S "$tmp/outside" -B "$tmp/outside/build" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix"
quietly "find_package: building" cmake --build "$tmp/outside/build"
if readelf -d "$tmp/outside/build/memdelta_static" | grep -q 'NEEDED.*libvexa'; then
    fail "find_package: libvexa::vexa is not the static library"
fi
"$tmp/outside/build/memdelta_static" || fail "find_package: memdelta (static) failed"
# The shared program finds the installed library by its build rpath.
ldd "$tmp/outside/build/memdelta_shared" | grep -q "libvexa.so.$major => $lib/libvexa.so.$major" ||
    fail "find_package: libvexa::vexa_shared does not resolve to $lib"
"$tmp/outside/build/memdelta_shared" || fail "find_package: memdelta (shared) failed"

# ---- Man page ---------------------------------------------------------------
if command -v groff >/dev/null 2>&1; then
    page=$prefix/share/man/man1/mivra.1
    groff -man -Tutf8 -ww -z "$page" >"$tmp/groff.log" 2>&1 || true
    [ ! -s "$tmp/groff.log" ] || { cat "$tmp/groff.log" >&2; fail "groff warns about mivra.1"; }
    # One line per paragraph (no filling into hyphenated breaks), plain
    # ASCII hyphens.
    groff -man -Tascii -P-cbou -rLL=2000n "$page" >"$tmp/page.txt" 2>/dev/null
    "$prefix/bin/mivra" --help | grep -oE -- '(^| )--?[A-Za-z?][-A-Za-z0-9]*' |
        sed 's/^ //' | sort -u >"$tmp/options"
    while read -r option; do
        grep -q -F -e "$option" "$tmp/page.txt" || fail "mivra.1 does not mention $option"
    done <"$tmp/options"
else
    echo "install_test: groff is not installed; the man page was not checked"
fi

echo "install_test: passed"
