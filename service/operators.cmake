# Operators, their rights and the page's sign-in, and the journal's hash
# chain: libraries of their own, each with its unit tests.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(keycardd_chain STATIC src/journal/chain.cpp)
target_include_directories(keycardd_chain PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(keycardd_chain PUBLIC PkgConfig::SQLITE3
                      PRIVATE PkgConfig::SODIUM nlohmann_json::nlohmann_json)

add_library(keycardd_operators STATIC src/operators/operators.cpp src/operators/rights.cpp
                                      src/operators/login.cpp src/operators/admin.cpp
                                      src/operators/access.cpp)
target_link_libraries(keycardd_operators PUBLIC keycardd_chain PRIVATE PkgConfig::SODIUM)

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
  target_link_libraries(journal_bench PRIVATE keycardd_chain PkgConfig::SQLITE3)
endif()
