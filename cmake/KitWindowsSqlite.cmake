# kit_windows_sqlite()
#
# Makes the imported target SQLite::SQLite3 for a Windows build: a static
# SQLite compiled by scripts/sqlite-mingw.sh from Debian's sqlite3 source
# package with this build's C compiler, cached in build/deps (the first
# configure fetches and builds it, about a minute and a half; later ones find
# it). Debian ships no MinGW build of SQLite; see the README's Windows
# section for the version and why.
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
