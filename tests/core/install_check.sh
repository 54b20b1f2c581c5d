#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a user of the
# library gets: the versioned library exporting only bvt_ functions, the
# header and a pkg-config file that finds both wherever the prefix is, and
# the program beside them.
#   install_check.sh <build dir> <scratch dir> <C compiler or empty to skip the compile>
set -euo pipefail
build=$1 root=$2 cc=${3:-}
rm -rf "$root"
cmake --install "$build" --prefix "$root" >/dev/null

fail() { echo "install check: $*" >&2; exit 1; }

lib=$(find "$root" -name 'libbvtolva.so.1' | head -n1)
[ -n "$lib" ] || fail "libbvtolva.so.1 not installed"
libdir=$(dirname "$lib")
[ -e "$libdir/libbvtolva.so" ] || fail "libbvtolva.so link not installed"
# grep reads all its input (no -q): with pipefail an early exit would kill the
# writer with SIGPIPE and fail the check at random.
readelf -d "$lib" | grep 'SONAME.*\[libbvtolva\.so\.1\]' >/dev/null || fail "SONAME is not libbvtolva.so.1"
[ -f "$root/include/bvtolva.h" ] || fail "bvtolva.h not installed"
pc="$libdir/pkgconfig/bvtolva.pc"
[ -f "$pc" ] || fail "bvtolva.pc not installed"

# bvt_search_get_reader_info is exported under its C++ (type-decorated) name
# as well: names are checked demangled.
others=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | c++filt | grep -v '^bvt_' || true)
[ -z "$others" ] || fail "exported symbols other than bvt_: $others"
nm -D --defined-only "$lib" | grep ' bvt_init' >/dev/null || fail "bvt_init not exported"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
inc=$(pkg-config --variable=includedir bvtolva)
[ "$(cd "$inc" && pwd -P)" = "$(cd "$root/include" && pwd -P)" ] || fail "pkg-config includedir $inc"

if [ -n "$cc" ]; then
  cat > "$root/use.c" <<'C'
#include <bvtolva.h>
int main(void) { return bvt_get_version() == BVT_VERSION && bvt_init(BVT_VERSION) == 0 && bvt_cleanup() == 0 ? 0 : 1; }
C
  # shellcheck disable=SC2046
  "$cc" -std=c11 -o "$root/use" "$root/use.c" $(pkg-config --cflags --libs bvtolva)
  LD_LIBRARY_PATH="$libdir" "$root/use" || fail "program built with pkg-config failed"
  # As the README builds it: with the run path the program starts by itself,
  # the prefix being outside the system's library path.
  # shellcheck disable=SC2046
  "$cc" -std=c11 -o "$root/use-rpath" "$root/use.c" $(pkg-config --cflags --libs bvtolva) \
    -Wl,-rpath,"$(pkg-config --variable=libdir bvtolva)"
  env -u LD_LIBRARY_PATH "$root/use-rpath" || fail "program built with the README's run path did not start"
fi
# The program comes with the library where it is built, and finds the
# installed library through a path relative to itself.
if grep -q '^BVT_BUILD_APP:BOOL=ON' "$build/CMakeCache.txt"; then
  [ -x "$root/bin/tolva-demo" ] || fail "tolva-demo not installed"
  found=$(ldd "$root/bin/tolva-demo" | awk '$1 == "libbvtolva.so.1" {print $3}')
  [ -n "$found" ] && [ "$(realpath "$found")" = "$(realpath "$lib")" ] \
    || fail "tolva-demo does not find the installed libbvtolva (it finds '$found')"
fi
echo "install check passed"
