#!/usr/bin/env bash
# Makes the kit's packages in build/packages:
#
#   *.deb   Debian packages, with CPack from build/default:
#           libkeycardkit1      the runtime libraries (Zarvel, Brisal, mwic_32, the C API keycardkit)
#           libkeycardkit-dev   headers, pkg-config files, CMake package KeycardKit
#           python3-keycardkit  the Python package keycardkit
#           libkeycardkit-cil   KeycardKit.dll for .NET (Mono)
#           keycardkit-tools    keycard, rfreader-sim, mwic-card
#           tovix               the Qt encoder form (a server install needs no Qt)
#           keycardd            the encoder service, its systemd unit and sample config
#   keycardkit-<version>-windows-sdk.zip
#           x86/ and x64/, each with the DLLs (keycardkit.dll, the C API, where
#           the build has it), MinGW import libraries
#           (lib*.dll.a), MSVC import libraries (*.lib) and the .def files;
#           include/ and the integrator's README.
#   KeycardKit-<version>-x64.msi
#           the Windows installer (wixl): the x64 DLLs and programs in
#           Program Files\KeycardKit, the SDK, the service keycardd
#           (windows/installer/make-msi.sh; left out while build/mingw64
#           has no keycardd.exe)
#
# Builds only what is missing: the presets default, mingw32 and mingw64 are
# configured and built when their folders are not (scripts/test.sh builds
# them first, so here it only packs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/packages

# build <preset> [targets...]: configures when needed, then brings the
# targets (all by default) up to date.
build() {
    local preset=$1
    shift
    [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
    local targets=()
    for target in "$@"; do targets+=(--target "$target"); done
    cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}" >/dev/null
}

# The C API's keycardkit.dll, where the preset's compilers build it (the
# posix-thread MinGW-w64 variant; a build folder configured with the win32
# variant has no such target).
c_api() {
    cmake --build --preset "$1" --target help 2>/dev/null | grep -qw keycardkit && echo keycardkit
    return 0
}

echo "package: building what is missing"
build default
build mingw32 zarvel brisal mwic_32
[ -z "$(c_api mingw32)" ] || build mingw32 keycardkit
build mingw64 zarvel brisal mwic_32
[ -z "$(c_api mingw64)" ] || build mingw64 keycardkit

rm -rf "$out"
mkdir -p "$out"

echo "package: Debian packages"
(cd build/default && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || {
    tail -n 30 "$out/cpack.log" >&2
    echo "package: cpack failed; log in $out/cpack.log" >&2
    exit 1
}
rm -rf "$out/_CPack_Packages"

echo "package: Windows SDK"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/default/CMakeCache.txt)
sdk_name=keycardkit-$version-windows-sdk
sdk=$out/$sdk_name
mkdir -p "$sdk/include"
cp common/include/kit_abi.h readerlink/include/zarvel.h brisal/include/brisal.h \
    contactreader/include/mwic_32.h keycardkit/include/keycardkit.h "$sdk/include/"
cp integration/sdk/README.md "$sdk/README.md"
for pair in x86:mingw32:i686 x64:mingw64:x86_64; do
    IFS=: read -r folder preset cpu <<<"$pair"
    mkdir -p "$sdk/$folder"
    for library in zarvel brisal mwic_32 $(c_api "$preset"); do
        # Without the debug information the build keeps for the Wine tests.
        "$cpu-w64-mingw32-strip" --strip-debug -o "$sdk/$folder/$library.dll" \
            "build/$preset/bin/$library.dll"
        cp "build/$preset/lib/lib$library.dll.a" "build/$preset/lib/$library.lib" \
            "build/$preset/def/$library.def" "$sdk/$folder/"
    done
done
(cd "$out" && rm -f "$sdk_name.zip" && zip -qrX "$sdk_name.zip" "$sdk_name")
rm -rf "$sdk"

# --- The Windows installer (x64 MSI) ----------------------------------------
# Everything of the x64 build that the MSI installs, then wixl through
# windows/installer/make-msi.sh.
echo "package: Windows installer (x64 MSI)"
msi_programs=()
known=$(cmake --build build/mingw64 --target help 2>/dev/null)
for target in keycard mwic-card keycardd; do
    if grep -qx "\.\.\. $target" <<<"$known"; then
        msi_programs+=("$target")
    fi
done
if [[ " ${msi_programs[*]} " == *" keycardd "* ]]; then
    build mingw64 zarvel brisal mwic_32 keycardkit "${msi_programs[@]}"
    windows/installer/make-msi.sh build/mingw64 "$out/KeycardKit-$version-x64.msi" >/dev/null
else
    echo "package: build/mingw64 builds no keycardd.exe: no MSI"
fi
# --- End of the Windows installer --------------------------------------------

ls -1 "$out" | grep -E '\.(deb|zip|msi)$' | sed 's/^/package: /'
