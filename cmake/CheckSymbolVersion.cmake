# cmake -DNM=<nm> -DLIB=<shared library> -DVERSION=<version node> -P CheckSymbolVersion.cmake
#
# Fails unless every symbol LIB's dynamic symbol table defines carries the
# symbol version VERSION (name@@VERSION, or name@VERSION for a symbol kept
# out of link-time binding, like Zarvel's memcpy): a library's exports are versioned so that another
# library exporting the same names cannot take their calls.
execute_process(COMMAND ${NM} -D --defined-only --with-symbol-versions ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(count 0)
set(unversioned)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *A ${VERSION}$")
    continue() # the version's own definition
  endif()
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] [^@]+@@?${VERSION}$")
    math(EXPR count "${count} + 1")
  elseif(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    list(APPEND unversioned "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(unversioned OR count EQUAL 0)
  message(FATAL_ERROR "${LIB}: exports not under ${VERSION}: ${unversioned} (${count} under it)")
endif()
message(STATUS "${LIB}: all ${count} exports under ${VERSION}")
