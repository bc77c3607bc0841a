#!/usr/bin/env bash
# Installs the library's components of BUILD_DIR into a prefix of its own and builds the program
# of tests/consumer/ against it both ways, with CMake's find_package and with pkg-config: the
# static library linked into a shared object, and the program linked with the shared library.
# Each is run, and the shared library is checked to export only the names of namespace api.
#
#   bash tests/consumer.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2
src=$(cd "$(dirname "$0")/consumer" && pwd)
rm -rf "$work"
prefix=$work/prefix
for component in api_runtime api_dev; do
  cmake --install "$build" --component "$component" --prefix "$prefix" >/dev/null
done
libdir=$(dirname "$(find "$prefix" -name libvornakell-api.a)")
export LD_LIBRARY_PATH=$libdir

# needs FILE NAME / needs_not FILE NAME: whether FILE's dynamic section lists NAME as NEEDED.
needs() { readelf -d "$1" | grep -q "NEEDED.*\[$2\]" || { echo "$1 does not need $2" >&2; exit 1; }; }
needs_not() { ! readelf -d "$1" | grep -q "NEEDED.*\[$2\]" || { echo "$1 needs $2" >&2; exit 1; }; }

echo "== find_package(vornakell-api)"
cmake -S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/with_plugin"
"$work/cmake/with_shared"
needs_not "$work/cmake/libplugin.so" libvornakell-api.so.1
needs "$work/cmake/with_shared" libvornakell-api.so.1

echo "== pkg-config vornakell-api"
export PKG_CONFIG_PATH=$libdir/pkgconfig
cxx=(g++ -std=c++23 -I"$src")
# shellcheck disable=SC2046  # pkg-config's words
"${cxx[@]}" -fPIC -shared -o "$work/libplugin.so" "$src/plugin.cpp" \
  $(pkg-config --cflags vornakell-api) \
  $(pkg-config --static --libs vornakell-api | sed 's/-lvornakell-api /-l:libvornakell-api.a /')
# shellcheck disable=SC2046
"${cxx[@]}" -DWITH_PLUGIN -o "$work/with_plugin" "$src/main.cpp" "$work/libplugin.so"
# shellcheck disable=SC2046
"${cxx[@]}" -o "$work/with_shared" "$src/main.cpp" $(pkg-config --cflags --libs vornakell-api)
"$work/with_plugin"
"$work/with_shared"
needs_not "$work/libplugin.so" libvornakell-api.so.1
needs "$work/with_shared" libvornakell-api.so.1

echo "== the shared library's exports"
others=$(nm -D --defined-only "$libdir/libvornakell-api.so.1" | c++filt |
  awk '$3 != "VORNAKELL_API_1" && $3 !~ /^((typeinfo|typeinfo name|vtable|guard variable) for )?api::/')
if [ -n "$others" ]; then
  printf 'libvornakell-api.so.1 exports names of others:\n%s\n' "$others" >&2
  exit 1
fi
echo "libvornakell-api.so.1 exports the names of namespace api only"
