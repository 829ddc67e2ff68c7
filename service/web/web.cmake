# The front-desk page: its files are embedded in keycardd at build time, so
# the program serves them with nothing installed beside it. Included from
# service/CMakeLists.txt after keycardd_core is defined.

set(keycardd_web_files
    index.html
    style.css
    favicon.svg
    main.js
    api.js
    auth.js
    cards.js
    desk.js
    journal.js
    keyform.js
    messages.js
    readers.js)
set(keycardd_web_sources ${keycardd_web_files})
list(TRANSFORM keycardd_web_sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/web/)
string(REPLACE ";" "," keycardd_web_list "${keycardd_web_files}")

add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp
          -DFOLDER=${CMAKE_CURRENT_SOURCE_DIR}/web -DFILES=${keycardd_web_list}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/web/embed.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/web/embed.cmake ${keycardd_web_sources}
  COMMENT "Embedding the front-desk page"
  VERBATIM)
target_sources(keycardd_core PRIVATE src/web.cpp ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)

if(KIT_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_executable(keycardd_web_test tests/web_test.cpp)
  target_link_libraries(keycardd_web_test PRIVATE keycardd_core GTest::gtest_main)
  gtest_discover_tests(keycardd_web_test PROPERTIES LABELS keycardd)

  # The page in headless Chromium against keycardd on the simulators.
  find_program(KEYCARDD_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  add_test(NAME keycardd_frontdesk_page
           COMMAND ${KEYCARDD_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/frontdesk_page_test.py
                   --bin $<TARGET_FILE_DIR:keycardd>)
  set_tests_properties(keycardd_frontdesk_page PROPERTIES LABELS "browser;keycardd" TIMEOUT 240)
endif()
