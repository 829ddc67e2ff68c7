# The part of the MinGW-w64 toolchain files (toolchain-mingw32.cmake,
# toolchain-mingw64.cmake) that does not depend on the target: they set
# CMAKE_SYSTEM_PROCESSOR and KIT_MINGW_TRIPLE, then include this file.
#
# Debian ships two variants of the compilers: "-win32" (thread model win32,
# the default of the update-alternatives links) and "-posix" (thread model
# posix). Only the posix variant's C++ library has std::mutex, std::jthread
# and std::stop_token, which the front-desk layer, the C API (keycardkit.dll)
# and the programs need, so the presets pick it (KIT_MINGW_THREADS=posix);
# the win32 variant still builds the three libraries alone. Naming the
# variant keeps the build independent of how the machine's alternatives are
# set.
set(KIT_MINGW_THREADS win32 CACHE STRING "Thread model of the MinGW-w64 compilers: win32 or posix")
#
# The runtime libraries are linked statically (-static-libgcc,
# -static-libstdc++, and -static for winpthread): the DLLs and programs
# import only DLLs that every Windows installation has (KERNEL32.dll,
# msvcrt.dll, ...).

set(CMAKE_SYSTEM_NAME Windows)

find_program(KIT_MINGW_CC NAMES ${KIT_MINGW_TRIPLE}-gcc-${KIT_MINGW_THREADS} ${KIT_MINGW_TRIPLE}-gcc REQUIRED)
find_program(KIT_MINGW_CXX NAMES ${KIT_MINGW_TRIPLE}-g++-${KIT_MINGW_THREADS} ${KIT_MINGW_TRIPLE}-g++ REQUIRED)
find_program(KIT_MINGW_RC NAMES ${KIT_MINGW_TRIPLE}-windres REQUIRED)

set(CMAKE_C_COMPILER ${KIT_MINGW_CC})
set(CMAKE_CXX_COMPILER ${KIT_MINGW_CXX})
set(CMAKE_RC_COMPILER ${KIT_MINGW_RC})

# Header-only libraries of the build machine that the Windows build may use.
# They are staged under the build folder as a second find root holding only
# these headers and their CMake package files: adding the machine's own
# /usr/include to a MinGW compile would put glibc's C headers in front of
# MinGW's.
set(KIT_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(kit_host_path
    usr/include/nlohmann
    usr/share/cmake/nlohmann_json
    usr/include/boost
    usr/include/CLI
    usr/share/cmake/CLI11
    usr/include/toml++)
  if(EXISTS /${kit_host_path} AND NOT EXISTS ${KIT_HOST_HEADERS}/${kit_host_path})
    get_filename_component(kit_host_parent ${KIT_HOST_HEADERS}/${kit_host_path} DIRECTORY)
    file(MAKE_DIRECTORY ${kit_host_parent})
    file(CREATE_LINK /${kit_host_path} ${KIT_HOST_HEADERS}/${kit_host_path} SYMBOLIC)
  endif()
endforeach()

# Headers and libraries of the target come from the MinGW sysroot and the
# staged headers only; programs (code generators, test drivers) from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KIT_MINGW_TRIPLE} ${KIT_HOST_HEADERS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(KIT_MINGW_STATIC_RUNTIME "-static-libgcc -static-libstdc++ -static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${KIT_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${KIT_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${KIT_MINGW_STATIC_RUNTIME}")

