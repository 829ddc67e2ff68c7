#!/usr/bin/env bash
# Builds the kit's x64 Windows installer from a mingw64 build with wixl.
#
#   make-msi.sh <mingw64 build dir> <output .msi> [--service-program FILE] [--version X.Y.Z]
#
# Lays out a stage folder as Program Files\KeycardKit will be (the four DLLs,
# keycardkit.dll being the C API, and the programs, all without their debug
# information; keycardd.sample.toml; SDK\ with the headers, the import
# libraries, the .def files and the integrator's README) and runs wixl on
# keycardkit.wxs beside this script.
# The version is the build's project version unless --version gives
# another (the harness makes a "newer" MSI to test an upgrade).
#
# The service's program is <build>/bin/keycardd.exe; --service-program puts
# another program in its place (installed as keycardd.exe), for the Wine
# harness while the build has no keycardd.exe. keycard.exe and mwic-card.exe
# are installed when the build has them.
#
# Exits 1 with a message when a file is missing or wixl fails.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
die() {
    echo "make-msi: error: $*" >&2
    exit 1
}
usage() {
    echo "usage: $0 <mingw64 build dir> <output .msi> [--service-program FILE] [--version X.Y.Z]" >&2
    exit 2
}
[ $# -ge 2 ] || usage
build=$(cd "$1" 2>/dev/null && pwd) || die "no build folder $1"
output=$2
shift 2
service_program=$build/bin/keycardd.exe
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case $1 in
    --service-program) service_program=$2 ;;
    --version) version=$2 ;;
    *) usage ;;
    esac
    shift 2
done
command -v wixl >/dev/null || die "wixl not found (Debian package wixl; scripts/setup.sh installs it)"
strip=x86_64-w64-mingw32-strip
command -v "$strip" >/dev/null || die "$strip not found (binutils-mingw-w64-x86-64)"
grep -qs 'CMAKE_SYSTEM_PROCESSOR "x86_64"' "$build"/CMakeFiles/*/CMakeSystem.cmake ||
    die "$build is not a 64-bit Windows build (cmake --preset mingw64)"
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "no version X.Y.Z (project version: '$version')"

mkdir -p "$(dirname "$output")"
output=$(cd "$(dirname "$output")" && pwd)/$(basename "$output")
stage=$output.stage
rm -rf "$stage"
mkdir -p "$stage/SDK/include" "$stage/SDK/lib"
trap 'rm -rf "$stage"' EXIT

# Programs and DLLs without the debug information the build keeps for Wine.
put_binary() {
    [ -f "$1" ] || die "$1 not built"
    "$strip" --strip-debug -o "$stage/$2" "$1"
}
for library in zarvel brisal mwic_32 keycardkit; do
    put_binary "$build/bin/$library.dll" "$library.dll"
    cp "$build/lib/lib$library.dll.a" "$build/lib/$library.lib" "$build/def/$library.def" "$stage/SDK/lib/"
done
put_binary "$service_program" keycardd.exe
defines=()
if [ -f "$build/bin/keycard.exe" ] && [ -f "$build/bin/mwic-card.exe" ]; then
    put_binary "$build/bin/keycard.exe" keycard.exe
    put_binary "$build/bin/mwic-card.exe" mwic-card.exe
    defines+=(-D Keycard=yes)
fi
cp "$here/keycardd.sample.toml" "$stage/"
cp "$root/common/include/kit_abi.h" "$root/readerlink/include/zarvel.h" "$root/brisal/include/brisal.h" \
    "$root/contactreader/include/mwic_32.h" "$root/keycardkit/include/keycardkit.h" "$stage/SDK/include/"
cp "$root/integration/sdk/README.md" "$stage/SDK/README.md"

# wixl takes the sources relative to its working folder, and the
# architecture from -a (not from the Package element).
(cd "$stage" && wixl -a x64 -D Version="$version" -D Stage=. "${defines[@]}" -o "$output" \
    "$here/keycardkit.wxs") 2>"$stage.log" || {
    cat "$stage.log" >&2
    die "wixl failed"
}
rm -f "$stage.log"
echo "$output"
