# kit_export_library(<target> DEF <file.def> MAP <file.map>)
#
# Makes a kit library export exactly its listed names, by plain name.
#
# Windows: <target>.dll without the "lib" prefix (applications and the other
# DLLs load it by that name), exports from the .def file with the stdcall
# decoration removed (--kill-at), the C and C++ runtimes linked in. The
# linker's own import library would carry the plain names, which callers
# compiled against the header (stdcall: _name@N) cannot link to; dlltool
# writes one whose symbols keep the decoration and whose entries import the
# plain names.
#
# ELF: exports from the version script only, and calls between the library's
# own exports stay inside it (-Bsymbolic-functions), so another library
# exporting the same names (Zarvel and mwic_32 both have auto_init and
# dv_beep) can never divert them.
function(kit_export_library target)
  cmake_parse_arguments(arg "" "DEF;MAP" "" ${ARGN})
  if(WIN32)
    target_sources(${target} PRIVATE ${arg_DEF})
    set_target_properties(${target} PROPERTIES PREFIX "")
    target_link_options(${target} PRIVATE -Wl,--kill-at -Wl,--no-undefined)
    if(MINGW)
      target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++)
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_DLLTOOL} --def ${arg_DEF} --dllname $<TARGET_FILE_NAME:${target}> --kill-at
              --output-lib $<TARGET_LINKER_FILE:${target}>
      VERBATIM)
  else()
    target_link_options(${target} PRIVATE -Wl,--version-script=${arg_MAP} -Wl,-Bsymbolic-functions
                        -Wl,--no-undefined)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${arg_MAP})
  endif()
endfunction()
