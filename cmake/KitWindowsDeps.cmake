# Libraries a Windows build needs that Debian ships for Linux only, built for
# the target from Debian's own source packages by scripts/*-mingw.sh and
# cached in build/deps (the first configure fetches and builds them; later
# ones find them). See the README's Windows section for the versions and why.

# kit_windows_sqlite(): the imported target SQLite::SQLite3, a static SQLite
# (scripts/sqlite-mingw.sh, under a minute).
function(kit_windows_sqlite)
  if(TARGET SQLite::SQLite3)
    return()
  endif()
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/sqlite-mingw.sh ${CMAKE_C_COMPILER}
    RESULT_VARIABLE kit_sqlite_result
    OUTPUT_VARIABLE kit_sqlite_output
    ERROR_VARIABLE kit_sqlite_errors
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT kit_sqlite_result EQUAL 0)
    message(FATAL_ERROR "SQLite for Windows could not be built:\n${kit_sqlite_errors}")
  endif()
  string(REGEX REPLACE ".*\n" "" kit_sqlite_dir "${kit_sqlite_output}")
  file(STRINGS ${kit_sqlite_dir}/VERSION kit_sqlite_version LIMIT_COUNT 2)
  list(JOIN kit_sqlite_version ", " kit_sqlite_version)
  message(STATUS "SQLite for Windows: ${kit_sqlite_version} (${kit_sqlite_dir})")
  add_library(SQLite::SQLite3 STATIC IMPORTED GLOBAL)
  set_target_properties(SQLite::SQLite3 PROPERTIES
    IMPORTED_LOCATION ${kit_sqlite_dir}/lib/libsqlite3.a
    INTERFACE_INCLUDE_DIRECTORIES ${kit_sqlite_dir}/include)
endfunction()

# kit_windows_openssl(): the imported targets OpenSSL::SSL and
# OpenSSL::Crypto, static (scripts/openssl-mingw.sh, under two minutes), with
# the Windows libraries they call.
function(kit_windows_openssl)
  if(TARGET OpenSSL::SSL)
    return()
  endif()
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/openssl-mingw.sh ${CMAKE_C_COMPILER}
    RESULT_VARIABLE kit_openssl_result
    OUTPUT_VARIABLE kit_openssl_output
    ERROR_VARIABLE kit_openssl_errors
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT kit_openssl_result EQUAL 0)
    message(FATAL_ERROR "OpenSSL for Windows could not be built:\n${kit_openssl_errors}")
  endif()
  string(REGEX REPLACE ".*\n" "" kit_openssl_dir "${kit_openssl_output}")
  file(STRINGS ${kit_openssl_dir}/VERSION kit_openssl_version LIMIT_COUNT 1)
  message(STATUS "OpenSSL for Windows: ${kit_openssl_version} (${kit_openssl_dir})")
  add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
  set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION ${kit_openssl_dir}/lib/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${kit_openssl_dir}/include
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
  add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
  set_target_properties(OpenSSL::SSL PROPERTIES
    IMPORTED_LOCATION ${kit_openssl_dir}/lib/libssl.a
    INTERFACE_INCLUDE_DIRECTORIES ${kit_openssl_dir}/include
    INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
endfunction()

# kit_windows_sodium(): the imported target Sodium::Sodium, a static
# libsodium (scripts/libsodium-mingw.sh, a few minutes), with the define its
# header needs for a static library and the Windows library of its random
# source.
function(kit_windows_sodium)
  if(TARGET Sodium::Sodium)
    return()
  endif()
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/libsodium-mingw.sh ${CMAKE_C_COMPILER}
    RESULT_VARIABLE kit_sodium_result
    OUTPUT_VARIABLE kit_sodium_output
    ERROR_VARIABLE kit_sodium_errors
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT kit_sodium_result EQUAL 0)
    message(FATAL_ERROR "libsodium for Windows could not be built:\n${kit_sodium_errors}")
  endif()
  string(REGEX REPLACE ".*\n" "" kit_sodium_dir "${kit_sodium_output}")
  file(STRINGS ${kit_sodium_dir}/VERSION kit_sodium_version LIMIT_COUNT 2)
  list(JOIN kit_sodium_version ", " kit_sodium_version)
  message(STATUS "libsodium for Windows: ${kit_sodium_version} (${kit_sodium_dir})")
  add_library(Sodium::Sodium STATIC IMPORTED GLOBAL)
  set_target_properties(Sodium::Sodium PROPERTIES
    IMPORTED_LOCATION ${kit_sodium_dir}/lib/libsodium.a
    INTERFACE_INCLUDE_DIRECTORIES ${kit_sodium_dir}/include
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
    INTERFACE_LINK_LIBRARIES advapi32)
endfunction()
