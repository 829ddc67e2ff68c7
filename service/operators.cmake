# Operators, their rights and the page's sign-in, and the journal's hash
# chain: libraries of their own, each with its unit tests.
# SQLite and libsodium: ${keycardd_sqlite} and ${keycardd_sodium}
# (CMakeLists.txt; Debian's on Linux, built from its sources for Windows).
add_library(keycardd_chain STATIC src/journal/chain.cpp src/journal/time_bound.cpp)
# Durable files, one file per platform.
if(WIN32)
  target_sources(keycardd_chain PRIVATE src/journal/file_sync_win32.cpp)
else()
  target_sources(keycardd_chain PRIVATE src/journal/file_sync_posix.cpp)
endif()
target_include_directories(keycardd_chain PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(keycardd_chain PUBLIC ${keycardd_sqlite}
                      PRIVATE ${keycardd_sodium} nlohmann_json::nlohmann_json)

add_library(keycardd_operators STATIC src/operators/operators.cpp src/operators/rights.cpp
                                      src/operators/login.cpp src/operators/admin.cpp
                                      src/operators/access.cpp)
target_link_libraries(keycardd_operators PUBLIC keycardd_chain PRIVATE ${keycardd_sodium})

if(KIT_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_executable(keycardd_operators_test tests/operators_test.cpp)
  target_link_libraries(keycardd_operators_test PRIVATE keycardd_operators PkgConfig::SQLITE3
                        GTest::gtest_main)
  gtest_discover_tests(keycardd_operators_test PROPERTIES LABELS keycardd)

  add_executable(keycardd_chain_test tests/chain_test.cpp)
  target_link_libraries(keycardd_chain_test PRIVATE keycardd_chain PkgConfig::SQLITE3
                        nlohmann_json::nlohmann_json GTest::gtest_main)
  gtest_discover_tests(keycardd_chain_test PROPERTIES LABELS keycardd)
endif()

# The journal at hotel scale: a bounded generator, then the lookups and the
# verify walk timed (service/bench/journal_bench.cpp).
if(KIT_BUILD_BENCHMARKS AND NOT CMAKE_CROSSCOMPILING)
  add_executable(journal_bench bench/journal_bench.cpp)
  target_link_libraries(journal_bench PRIVATE keycardd_operators PkgConfig::SQLITE3)
endif()

# The service keeps its journal in the chain and asks the operators who calls.
target_sources(keycardd_core PRIVATE src/operators/module.cpp)
target_link_libraries(keycardd_core PUBLIC keycardd_operators)

if(KIT_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_executable(keycardd_journal_test tests/journal_test.cpp)
  target_link_libraries(keycardd_journal_test PRIVATE keycardd_core GTest::gtest_main)
  gtest_discover_tests(keycardd_journal_test PROPERTIES LABELS keycardd)

  # The journal of a running keycardd: operators, lookups, and tampering.
  add_executable(keycardd_journal_http_test tests/journal_http_test.cpp)
  target_link_libraries(keycardd_journal_http_test PRIVATE frontdesk rfsim
                        PkgConfig::HTTPLIB nlohmann_json::nlohmann_json GTest::gtest_main)
  target_compile_definitions(keycardd_journal_http_test PRIVATE
                             KEYCARDD_PATH="$<TARGET_FILE:keycardd>"
                             MWIC_CARD_PATH="$<TARGET_FILE:mwic-card>")
  add_dependencies(keycardd_journal_http_test keycardd mwic-card)
  gtest_discover_tests(keycardd_journal_http_test PROPERTIES LABELS keycardd DISCOVERY_TIMEOUT 30)
endif()

if(KIT_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  # Operators against a running keycardd: rights, tokens, sign-in, lockout.
  add_executable(keycardd_operators_http_test tests/operators_http_test.cpp)
  target_link_libraries(keycardd_operators_http_test PRIVATE frontdesk rfsim PkgConfig::HTTPLIB
                        nlohmann_json::nlohmann_json GTest::gtest_main)
  target_compile_definitions(keycardd_operators_http_test PRIVATE
                             KEYCARDD_PATH="$<TARGET_FILE:keycardd>"
                             MWIC_CARD_PATH="$<TARGET_FILE:mwic-card>")
  add_dependencies(keycardd_operators_http_test keycardd mwic-card)
  gtest_discover_tests(keycardd_operators_http_test PROPERTIES LABELS keycardd
                       DISCOVERY_TIMEOUT 30)
endif()
