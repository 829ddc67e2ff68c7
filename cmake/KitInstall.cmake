# Install rules and Debian packages of the kit.
#
# Each part declares what it installs with one call, in its own CMakeLists:
#
#   kit_install_library(<target> HEADERS <files...> DESCRIPTION <text>
#                       [REQUIRES <pkg-config names...>]
#                       [REQUIRES_PRIVATE <pkg-config names...>]
#                       [COMPONENT <runtime component>] [DEV_COMPONENT <dev component>])
#     A shared library of the kit: the versioned file and its SONAME link in
#     the runtime component (default "runtime"); the development link, the
#     headers (to include/), <target>.pc and the target KeycardKit::<target>
#     of the CMake package in the development component (default "dev").
#     REQUIRES lists the pkg-config modules its header needs, or whose
#     handles it takes, so a program links them too; REQUIRES_PRIVATE those
#     the library alone calls (Requires.private: named for static links,
#     never put on a program's link line; the linker finds them through
#     -rpath-link to the library's folder).
#
#   kit_install_programs(<targets...> COMPONENT <component> [DESTINATION <dir>])
#     Programs, to bin/ (or <dir> under the prefix, e.g. sbin for a daemon).
#
#   kit_install_service_files(COMPONENT <component> [UNITS <systemd units...>]
#                             [CONFIG <files...> CONFIG_DIR <folder under /etc>])
#     A service's systemd units (to /lib/systemd/system) and its settings
#     files (to /etc/<CONFIG_DIR>/, kept as conffiles by dpkg); under a
#     prefix other than /usr, to <prefix>/lib/systemd/system and
#     <prefix>/etc/<CONFIG_DIR>.
#
#   kit_package_component(<component> PACKAGE <Debian package name>
#                         SUMMARY <one line> DESCRIPTION <paragraph>
#                         [SECTION <section>] [DEPENDS <components...>]
#                         [EXTRA_DEPENDS <Debian dependency list>]
#                         [CONFFILES <absolute installed paths...>]
#                         [CONTROL_EXTRA <maintainer scripts...>])
#     Makes a component one Debian package. DEPENDS are kit components it
#     needs at the exact same version (the runtime component for anything
#     that loads the libraries by name, which dpkg-shlibdeps cannot see);
#     the rest is computed from the binaries. CONFFILES are files under /etc
#     that dpkg must keep when the administrator changed them. Every package
#     gets its copyright file and changelog. CONTROL_EXTRA adds maintainer
#     scripts (postinst, prerm, postrm: say, a service that enables its unit).
#
# The top-level CMakeLists calls kit_package() once, after every part: it
# installs the CMake package and sets up CPack (scripts/package.sh).
#
# Nothing installed refers to the build or source tree: programs and
# libraries carry no run path (the libraries live in the system's library
# folder), the pkg-config files find their prefix from their own place, and
# the CMake package from its own.

# Debian puts libraries in the multiarch folder under any prefix (its
# ld.so.conf lists /usr/local/lib/<triplet> as well).
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND NOT WIN32 AND EXISTS /etc/debian_version
   AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIT_PACKAGE_MAINTAINER "Hotel key-card kit developers <keycardkit@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")

# The ABI version of the libraries: their SONAME is lib<name>.so.<this>.
set(KIT_SOVERSION ${PROJECT_VERSION_MAJOR})
set(KIT_CMAKE_PACKAGE KeycardKit)
set(KIT_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${KIT_CMAKE_PACKAGE})
set(KIT_PACKAGE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/packaging)

# Installed once, with the first library: the calling-convention header that
# every public header includes.
set_property(GLOBAL PROPERTY KIT_ABI_INSTALLED FALSE)

# Include folders of <target> as they stand in the build tree, wrapped so that
# an installed copy of the target uses the installed include folder instead.
function(_kit_relocate_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT dirs)
    return()
  endif()
  set(wrapped "")
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^\\$<")
      list(APPEND wrapped "${dir}")
    else()
      list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
    endif()
  endforeach()
  list(APPEND wrapped "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
endfunction()

function(kit_install_library target)
  cmake_parse_arguments(arg "" "DESCRIPTION;COMPONENT;DEV_COMPONENT" "HEADERS;REQUIRES;REQUIRES_PRIVATE"
                        ${ARGN})
  if(NOT arg_COMPONENT)
    set(arg_COMPONENT runtime)
  endif()
  if(NOT arg_DEV_COMPONENT)
    set(arg_DEV_COMPONENT dev)
  endif()
  if(WIN32)
    # The Windows deliverable is the SDK zip that scripts/package.sh makes.
    return()
  endif()

  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${KIT_SOVERSION})
  _kit_relocate_includes(${target})

  get_property(abi_installed GLOBAL PROPERTY KIT_ABI_INSTALLED)
  if(NOT abi_installed)
    set_property(GLOBAL PROPERTY KIT_ABI_INSTALLED TRUE)
    _kit_relocate_includes(kit_abi)
    install(TARGETS kit_abi EXPORT ${KIT_CMAKE_PACKAGE}Targets)
    install(FILES ${PROJECT_SOURCE_DIR}/common/include/kit_abi.h
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${arg_DEV_COMPONENT})
  endif()

  install(TARGETS ${target} EXPORT ${KIT_CMAKE_PACKAGE}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
            COMPONENT ${arg_COMPONENT}
            NAMELINK_COMPONENT ${arg_DEV_COMPONENT})
  install(FILES ${arg_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT ${arg_DEV_COMPONENT})

  # pkg-config: the prefix is found from the .pc file's own folder.
  file(RELATIVE_PATH to_prefix /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  list(JOIN arg_REQUIRES " " requires)
  list(JOIN arg_REQUIRES_PRIVATE " " requires_private)
  # A library with private requirements names its folder to the linker as
  # well: the program's link must find them (they are not on its command
  # line) also where the kit is not installed in a system folder.
  set(libs_extra "")
  if(arg_REQUIRES_PRIVATE)
    set(libs_extra " -Wl,-rpath-link,\${libdir}")
  endif()
  set(pc ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc)
  file(GENERATE OUTPUT ${pc} CONTENT "prefix=\${pcfiledir}/${to_prefix}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: ${target}
Description: ${arg_DESCRIPTION}
Version: ${PROJECT_VERSION}
Requires: ${requires}
Requires.private: ${requires_private}
Libs: -L\${libdir} -l$<TARGET_LINKER_FILE_BASE_NAME:${target}>${libs_extra}
Cflags: -I\${includedir}
")
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${arg_DEV_COMPONENT})
  set_property(GLOBAL APPEND PROPERTY KIT_INSTALLED_LIBRARIES ${target})
  set_property(GLOBAL PROPERTY KIT_PACKAGE_${arg_COMPONENT}_HAS_LIBRARIES TRUE)
  set_property(GLOBAL PROPERTY KIT_DEV_COMPONENT ${arg_DEV_COMPONENT})
endfunction()

function(kit_install_programs)
  cmake_parse_arguments(arg "" "COMPONENT;DESTINATION" "" ${ARGN})
  if(WIN32)
    return()
  endif()
  if(NOT arg_DESTINATION)
    set(arg_DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  install(TARGETS ${arg_UNPARSED_ARGUMENTS} RUNTIME DESTINATION ${arg_DESTINATION}
          COMPONENT ${arg_COMPONENT})
endfunction()

function(kit_package_component component)
  cmake_parse_arguments(arg "" "PACKAGE;SUMMARY;DESCRIPTION;SECTION;EXTRA_DEPENDS"
                        "DEPENDS;CONFFILES;CONTROL_EXTRA" ${ARGN})
  if(WIN32)
    return()
  endif()
  if(NOT arg_PACKAGE OR NOT arg_SUMMARY OR NOT arg_DESCRIPTION)
    message(FATAL_ERROR "kit_package_component(${component}): PACKAGE, SUMMARY and DESCRIPTION are required")
  endif()
  if(NOT arg_SECTION)
    set(arg_SECTION utils)
  endif()
  set(scripts "")
  foreach(file IN LISTS arg_CONTROL_EXTRA)
    get_filename_component(file ${file} ABSOLUTE)
    list(APPEND scripts ${file})
  endforeach()
  set(arg_CONTROL_EXTRA ${scripts})
  set_property(GLOBAL APPEND PROPERTY KIT_PACKAGE_COMPONENTS ${component})
  foreach(key PACKAGE SUMMARY DESCRIPTION SECTION EXTRA_DEPENDS DEPENDS CONFFILES CONTROL_EXTRA)
    set_property(GLOBAL PROPERTY KIT_PACKAGE_${component}_${key} "${arg_${key}}")
  endforeach()
endfunction()

function(kit_install_service_files)
  cmake_parse_arguments(arg "" "COMPONENT;CONFIG_DIR" "UNITS;CONFIG" ${ARGN})
  if(WIN32)
    return()
  endif()
  if(arg_CONFIG AND NOT arg_CONFIG_DIR)
    message(FATAL_ERROR "kit_install_service_files: CONFIG needs CONFIG_DIR")
  endif()
  # The folders follow the prefix at install time: /etc and /lib/systemd for
  # /usr (the Debian packages), <prefix>/etc and <prefix>/lib/systemd for
  # any other (cmake --install --prefix), so an install into a private
  # prefix never writes to the system.
  set(units "")
  foreach(file IN LISTS arg_UNITS)
    get_filename_component(file ${file} ABSOLUTE)
    string(APPEND units " \"${file}\"")
  endforeach()
  set(config "")
  foreach(file IN LISTS arg_CONFIG)
    get_filename_component(name ${file} NAME)
    get_filename_component(file ${file} ABSOLUTE)
    string(APPEND config " \"${file}\"")
    set_property(GLOBAL APPEND PROPERTY KIT_PACKAGE_${arg_COMPONENT}_CONFFILES_AUTO
                 /etc/${arg_CONFIG_DIR}/${name})
  endforeach()
  set(code "if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" OR CMAKE_INSTALL_PREFIX STREQUAL \"/usr/\")
  set(kit_root \"\")
else()
  set(kit_root \"\${CMAKE_INSTALL_PREFIX}\")
endif()
")
  if(units)
    string(APPEND code "file(INSTALL DESTINATION \"\${kit_root}/lib/systemd/system\" TYPE FILE FILES${units})\n")
  endif()
  if(config)
    string(APPEND code "file(INSTALL DESTINATION \"\${kit_root}/etc/${arg_CONFIG_DIR}\" TYPE FILE FILES${config})\n")
  endif()
  install(CODE "${code}" COMPONENT ${arg_COMPONENT})
endfunction()

# The kit's own packages; parts add theirs with kit_package_component.
kit_package_component(runtime PACKAGE libkeycardkit${KIT_SOVERSION} SECTION libs
  SUMMARY "hotel key-card kit: runtime libraries"
  DESCRIPTION "Zarvel (RF card reader on a serial port), Brisal (key records on RF and contact cards) and the mwic_32 contact-reader stand-in, which keeps its card in a card image file.")
kit_package_component(dev PACKAGE libkeycardkit-dev SECTION libdevel DEPENDS runtime
  SUMMARY "hotel key-card kit: development files"
  DESCRIPTION "Headers, pkg-config files (zarvel, brisal, mwic_32) and the CMake package KeycardKit for programs that use the kit's libraries.")
kit_package_component(tools PACKAGE keycardkit-tools SECTION utils DEPENDS runtime
  SUMMARY "hotel key-card kit: command-line encoder and simulators"
  DESCRIPTION "keycard writes and reads guest keys and data cards, rfreader-sim plays an RF card reader on a pseudo-terminal, mwic-card makes and shows contact-card images.")

# Breaks a package description into lines of at most 72 characters.
function(_kit_wrap out text)
  string(REPLACE ";" "," text "${text}")
  string(REGEX REPLACE "[ \n]+" ";" words "${text}")
  set(result "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line STREQUAL "")
      set(line "${word}")
    elseif(length GREATER 72)
      string(APPEND result "${line}\n")
      set(line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  string(APPEND result "${line}")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Called once by the top-level CMakeLists after every part.
macro(kit_package)
  if(NOT WIN32)
    _kit_install_cmake_package()
    _kit_setup_cpack()
  endif()
endmacro()

function(_kit_install_cmake_package)
  get_property(libraries GLOBAL PROPERTY KIT_INSTALLED_LIBRARIES)
  if(NOT libraries)
    return()
  endif()
  get_property(dev GLOBAL PROPERTY KIT_DEV_COMPONENT)
  install(EXPORT ${KIT_CMAKE_PACKAGE}Targets NAMESPACE ${KIT_CMAKE_PACKAGE}::
          DESTINATION ${KIT_CMAKE_PACKAGE_DIR} COMPONENT ${dev})
  set(KIT_PACKAGE_LIBRARIES ${libraries})
  configure_package_config_file(${KIT_PACKAGE_SOURCE_DIR}/KeycardKitConfig.cmake.in
    ${CMAKE_BINARY_DIR}/${KIT_CMAKE_PACKAGE}Config.cmake
    INSTALL_DESTINATION ${KIT_CMAKE_PACKAGE_DIR})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/${KIT_CMAKE_PACKAGE}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/${KIT_CMAKE_PACKAGE}Config.cmake
                ${CMAKE_BINARY_DIR}/${KIT_CMAKE_PACKAGE}ConfigVersion.cmake
          DESTINATION ${KIT_CMAKE_PACKAGE_DIR} COMPONENT ${dev})
endfunction()

macro(_kit_setup_cpack)
  get_property(_kit_components GLOBAL PROPERTY KIT_PACKAGE_COMPONENTS)

  # The changelog every package carries, compressed as Debian wants it
  # (maximum compression, no time stamp).
  set(_kit_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
  configure_file(${KIT_PACKAGE_SOURCE_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
  execute_process(COMMAND gzip -9 -n -f -k ${CMAKE_BINARY_DIR}/packaging/changelog
                  RESULT_VARIABLE _kit_gzip)
  if(NOT _kit_gzip EQUAL 0)
    message(FATAL_ERROR "gzip could not compress the package changelog")
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME keycardkit)
  set(CPACK_PACKAGE_VENDOR "Hotel key-card kit developers")
  set(CPACK_PACKAGE_CONTACT "${KIT_PACKAGE_MAINTAINER}")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_SOURCE_DIR}/build/packages)
  set(CPACK_STRIP_FILES ON)
  # Installs under DESTDIR with the prefix /usr, so that a service's files
  # for /etc and /lib/systemd land in the package, not on the build machine.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL ${_kit_components})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Maintainer scripts 0755 and conffiles 0644, whatever the checkout's modes.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The kit's own libraries, for dpkg-shlibdeps: the packages that need them
  # depend on the runtime package by name (DEPENDS).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})

  foreach(_kit_c IN LISTS _kit_components)
    string(TOUPPER ${_kit_c} _kit_C)
    foreach(_kit_key PACKAGE SUMMARY DESCRIPTION SECTION EXTRA_DEPENDS DEPENDS CONFFILES
                     CONFFILES_AUTO CONTROL_EXTRA)
      get_property(_kit_${_kit_key} GLOBAL PROPERTY KIT_PACKAGE_${_kit_c}_${_kit_key})
    endforeach()
    list(APPEND _kit_CONFFILES ${_kit_CONFFILES_AUTO})
    set(CPACK_DEBIAN_${_kit_C}_PACKAGE_NAME ${_kit_PACKAGE})
    set(CPACK_DEBIAN_${_kit_C}_PACKAGE_SECTION ${_kit_SECTION})
    _kit_wrap(_kit_text "${_kit_DESCRIPTION}")
    set(CPACK_COMPONENT_${_kit_C}_DESCRIPTION "${_kit_SUMMARY}\n${_kit_text}")
    set(CPACK_COMPONENT_${_kit_C}_DEPENDS ${_kit_DEPENDS})
    if(_kit_EXTRA_DEPENDS)
      set(CPACK_DEBIAN_${_kit_C}_PACKAGE_DEPENDS "${_kit_EXTRA_DEPENDS}")
    endif()
    install(FILES ${KIT_PACKAGE_SOURCE_DIR}/copyright ${_kit_changelog}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_kit_PACKAGE} COMPONENT ${_kit_c})
    if(EXISTS ${KIT_PACKAGE_SOURCE_DIR}/${_kit_PACKAGE}.lintian-overrides)
      install(FILES ${KIT_PACKAGE_SOURCE_DIR}/${_kit_PACKAGE}.lintian-overrides
              DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${_kit_PACKAGE}
              COMPONENT ${_kit_c})
    endif()
    set(_kit_control "")
    list(APPEND _kit_control ${_kit_CONTROL_EXTRA})
    if(_kit_CONFFILES)
      list(JOIN _kit_CONFFILES "\n" _kit_conffiles)
      file(WRITE ${CMAKE_BINARY_DIR}/packaging/${_kit_c}/conffiles "${_kit_conffiles}\n")
      list(APPEND _kit_control ${CMAKE_BINARY_DIR}/packaging/${_kit_c}/conffiles)
    endif()
    # Shared libraries: the dynamic linker's cache is rebuilt after install.
    get_property(_kit_libraries GLOBAL PROPERTY KIT_PACKAGE_${_kit_c}_HAS_LIBRARIES)
    if(_kit_libraries)
      file(WRITE ${CMAKE_BINARY_DIR}/packaging/${_kit_c}/triggers "activate-noawait ldconfig\n")
      list(APPEND _kit_control ${CMAKE_BINARY_DIR}/packaging/${_kit_c}/triggers)
    endif()
    set(CPACK_DEBIAN_${_kit_C}_PACKAGE_CONTROL_EXTRA ${_kit_control})
  endforeach()
  include(CPack)
endmacro()
