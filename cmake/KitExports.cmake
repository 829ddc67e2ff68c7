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
# plain names, as lib<name>.dll.a and, for MSVC's linker, <name>.lib. The
# .def file in effect (on 64-bit Windows without the decoration) is written
# to <build>/def/<name>.def for the SDK.
#
# ELF: exports from the version script only, and calls between the library's
# own exports stay inside it (-Bsymbolic-functions), so another library
# exporting the same names (Zarvel and mwic_32 both have auto_init and
# dv_beep) can never divert them.
function(kit_export_library target)
  cmake_parse_arguments(arg "" "DEF;MAP" "" ${ARGN})
  if(WIN32)
    # 64-bit Windows has one calling convention and no decoration: there the
    # .def file's names lose their @<argument bytes> suffix.
    set(def ${CMAKE_BINARY_DIR}/def/${target}.def)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      file(READ ${arg_DEF} def_text)
      string(REGEX REPLACE "([A-Za-z0-9_])@[0-9]+" "\\1" def_text "${def_text}")
      file(CONFIGURE OUTPUT ${def} CONTENT "${def_text}" @ONLY)
    else()
      configure_file(${arg_DEF} ${def} COPYONLY)
    endif()
    target_sources(${target} PRIVATE ${def})
    set_target_properties(${target} PROPERTIES PREFIX "")
    target_link_options(${target} PRIVATE -Wl,--kill-at -Wl,--no-undefined)
    if(MINGW)
      target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++)
    endif()
    # lib<name>.dll.a for MinGW linkers, <name>.lib for MSVC's (same content).
    # Run in the library folder with bare output names: dlltool names a
    # symbol after the output path, which must not carry the build folder.
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_DLLTOOL} --def ${def} --dllname $<TARGET_FILE_NAME:${target}> --kill-at
              --output-lib $<TARGET_LINKER_FILE_NAME:${target}>
      COMMAND ${CMAKE_DLLTOOL} --def ${def} --dllname $<TARGET_FILE_NAME:${target}> --kill-at
              --output-lib ${target}.lib
      WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:${target}>
      VERBATIM)
  else()
    target_link_options(${target} PRIVATE -Wl,--version-script=${arg_MAP} -Wl,-Bsymbolic-functions
                        -Wl,--no-undefined)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${arg_MAP})
  endif()
endfunction()
