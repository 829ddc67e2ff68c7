# Libraries a Windows build needs that Debian ships for Linux only, built for
# the target from Debian's own source packages by scripts/*-mingw.sh and
# cached in build/deps (the first configure fetches and builds them; later
# ones find them). See the README's Windows section for the versions and why.

# kit_windows_source_build(SCRIPT LABEL OUT_DIR): runs scripts/SCRIPT for the
# target's C compiler and sets OUT_DIR to the folder it prints last (include/,
# lib/, VERSION). Stops the configure with the script's messages when it
# fails; reports the first two lines of VERSION under LABEL.
function(kit_windows_source_build script label out_dir)
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/${script} ${CMAKE_C_COMPILER}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${label} for Windows could not be built:\n${errors}")
  endif()
  string(REGEX REPLACE ".*\n" "" dir "${output}")
  file(STRINGS ${dir}/VERSION version LIMIT_COUNT 2)
  list(JOIN version ", " version)
  message(STATUS "${label} for Windows: ${version} (${dir})")
  set(${out_dir} ${dir} PARENT_SCOPE)
endfunction()

# kit_windows_sqlite(): the imported target SQLite::SQLite3, a static SQLite
# (scripts/sqlite-mingw.sh, under a minute).
function(kit_windows_sqlite)
  if(TARGET SQLite::SQLite3)
    return()
  endif()
  kit_windows_source_build(sqlite-mingw.sh SQLite dir)
  add_library(SQLite::SQLite3 STATIC IMPORTED GLOBAL)
  set_target_properties(SQLite::SQLite3 PROPERTIES
    IMPORTED_LOCATION ${dir}/lib/libsqlite3.a
    INTERFACE_INCLUDE_DIRECTORIES ${dir}/include)
endfunction()

# kit_windows_openssl(): the imported targets OpenSSL::SSL and
# OpenSSL::Crypto, static (scripts/openssl-mingw.sh, under two minutes), with
# the Windows libraries they call.
function(kit_windows_openssl)
  if(TARGET OpenSSL::SSL)
    return()
  endif()
  kit_windows_source_build(openssl-mingw.sh OpenSSL dir)
  add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
  set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION ${dir}/lib/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${dir}/include
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
  add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
  set_target_properties(OpenSSL::SSL PROPERTIES
    IMPORTED_LOCATION ${dir}/lib/libssl.a
    INTERFACE_INCLUDE_DIRECTORIES ${dir}/include
    INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
endfunction()

# kit_windows_sodium(): the imported target Sodium::Sodium, a static
# libsodium (scripts/libsodium-mingw.sh, about a minute), with the define its
# header needs for a static library and the Windows library of its random
# source.
function(kit_windows_sodium)
  if(TARGET Sodium::Sodium)
    return()
  endif()
  kit_windows_source_build(libsodium-mingw.sh libsodium dir)
  add_library(Sodium::Sodium STATIC IMPORTED GLOBAL)
  set_target_properties(Sodium::Sodium PROPERTIES
    IMPORTED_LOCATION ${dir}/lib/libsodium.a
    INTERFACE_INCLUDE_DIRECTORIES ${dir}/include
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
    INTERFACE_LINK_LIBRARIES advapi32)
endfunction()
