# The OpenAPI document of keycardd's HTTP API (api/openapi.json): embedded in
# the program and served at GET /openapi.json, and its test against a running
# keycardd. Included from service/CMakeLists.txt after keycardd_core is defined.
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/openapi_document.cpp
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/api/openapi.json
          -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/openapi_document.cpp
          -P ${CMAKE_CURRENT_SOURCE_DIR}/api/embed.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/api/embed.cmake ${CMAKE_CURRENT_SOURCE_DIR}/api/openapi.json
  COMMENT "Embedding keycardd's OpenAPI document"
  VERBATIM)
target_sources(keycardd_core PRIVATE src/openapi.cpp ${CMAKE_CURRENT_BINARY_DIR}/openapi_document.cpp)

if(KIT_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  # Every route answered is documented and the other way round; real answers
  # of each route against the document's schemas (python3-jsonschema).
  find_program(KEYCARDD_API_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  add_test(NAME keycardd.openapi
           COMMAND ${KEYCARDD_API_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/api/openapi_test.py
                   --bin $<TARGET_FILE_DIR:keycardd>
                   --document ${CMAKE_CURRENT_SOURCE_DIR}/api/openapi.json)
  set_tests_properties(keycardd.openapi PROPERTIES LABELS keycardd TIMEOUT 240)
endif()
