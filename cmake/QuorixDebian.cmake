# The Debian packages: `make package` (the Makefile at the top) configures a
# shared build for /usr and runs CPack in it. One package per install
# component, split as Debian splits a library:
#
#   libquorix1      runtime      the shared libraries
#   libquorix-dev   development  headers, .so links, static libraries, CMake package, quorix.pc
#   quorix          tool         the command-line tool, its manual page, the demonstration program
#   python3-quorix  python       the Python module (when the build has it)
#
# Each package's Depends on system libraries is what dpkg-shlibdeps reads from
# its binaries; the Quorix packages among themselves are named exactly.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME quorix)
set(CPACK_PACKAGE_VENDOR "Quorix")
set(CPACK_PACKAGE_CONTACT "Quorix developers <quorix@example.org>")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(quorix_deb_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE quorix)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps reads the tool's and the Python module's NEEDED entries;
# libquorix.so.1 is found in this build (it is packaged beside them).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/quorix ${PROJECT_BINARY_DIR}/native ${PROJECT_BINARY_DIR}/platform)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/QuorixStripArchives.cmake)
set(CPACK_QUORIX_STRIP ${CMAKE_STRIP})

# The first line of each description is its synopsis; CPack indents the rest
# and writes an empty line as " .".
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")  # else CPack puts the project's line above every synopsis
set(quorix_deb_long_description
    "TQuorix compiles a formula once into x87 machine code (run as x86-64 code)\n"
    "and evaluates it with one direct call in 80-bit extended precision, or\n"
    "over whole columns in double precision on a vector engine.\n")
string(REPLACE ";" "" quorix_deb_long_description "${quorix_deb_long_description}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquorix1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The dynamic linker's cache is rebuilt once per dpkg run (CPack adds its own
# ldconfig calls to postinst and postrm as well).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "formula compiler to machine code (shared libraries)\n${quorix_deb_long_description}"
    "\nThis package holds the shared libraries.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquorix-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# SLEEF and TBB: for linking the static libraries only.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libquorix1 (= ${quorix_deb_version}), libsleef-dev, libtbb-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "formula compiler to machine code (development files)\n${quorix_deb_long_description}"
    "\nThis package holds the C++20 headers, the static libraries, the CMake\n"
    "package (find_package(Quorix)) and the pkg-config file.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME quorix)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION math)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libquorix1 (= ${quorix_deb_version})")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "formula compiler to machine code (command-line tool)\n${quorix_deb_long_description}"
    "\nThis package holds the command-line tool quorix, which evaluates\n"
    "formulas, tabulates them, maps them over CSV files and shows their code,\n"
    "and the demonstration program quorix-demo.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quorix)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The interpreter the module was built for, read from its file name
# (_quorix.cpython-311-x86_64-linux-gnu.so), and numpy, which it imports.
set(quorix_python_depends "libquorix1 (= ${quorix_deb_version}), python3-numpy")
if(TARGET _quorix)
  get_target_property(quorix_module_suffix _quorix SUFFIX)
  if(quorix_module_suffix MATCHES "cpython-3([0-9]+)")
    math(EXPR quorix_python_next "${CMAKE_MATCH_1} + 1")
    string(APPEND quorix_python_depends ", python3 (>= 3.${CMAKE_MATCH_1}~), python3 (<< 3.${quorix_python_next})")
  else()
    string(APPEND quorix_python_depends ", python3")
  endif()
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${quorix_python_depends}")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "formula compiler to machine code (Python 3 module)\n${quorix_deb_long_description}"
    "\nThis package holds the Python 3 module.")

foreach(component RUNTIME DEVELOPMENT TOOL PYTHON)
  string(REPLACE ";" "" CPACK_COMPONENT_${component}_DESCRIPTION "${CPACK_COMPONENT_${component}_DESCRIPTION}")
endforeach()

# Every package carries the copyright file and the changelog in its own
# documentation directory. They go with the packages only: a plain
# `cmake --install` leaves them out (EXCLUDE_FROM_ALL).
get_cmake_property(quorix_components COMPONENTS)
set(CPACK_COMPONENTS_ALL)
set(quorix_changelog ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
execute_process(COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog OUTPUT_FILE ${quorix_changelog}
                COMMAND_ERROR_IS_FATAL ANY)
foreach(component runtime development tool python)
  if(NOT component IN_LIST quorix_components)
    continue()
  endif()
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  string(TOUPPER ${component} component_upper)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${quorix_changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${component_upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
include(CPack)
