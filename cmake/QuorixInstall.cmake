# What `cmake --install` puts in place besides the libraries, headers and tool
# (declared with their targets): the CMake package, the pkg-config file, and
# the Debian package that CPack makes of all of it.
include(CMakePackageConfigHelpers)

set(QUORIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorix)
install(EXPORT QuorixTargets NAMESPACE Quorix:: DESTINATION ${QUORIX_CMAKE_DIR})
configure_package_config_file(cmake/QuorixConfig.cmake.in ${PROJECT_BINARY_DIR}/QuorixConfig.cmake
  INSTALL_DESTINATION ${QUORIX_CMAKE_DIR})
# 1.x promises the 1.0 interface: any 1.y satisfies find_package(Quorix 1.x).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorixConfig.cmake ${PROJECT_BINARY_DIR}/QuorixConfigVersion.cmake
  DESTINATION ${QUORIX_CMAKE_DIR})

# pkg-config: for builds without CMake. The paths are the configured prefix's.
configure_file(cmake/quorix.pc.in ${PROJECT_BINARY_DIR}/quorix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(PROJECT_IS_TOP_LEVEL)
  # `make package` (the Makefile at the top) configures a shared build for /usr
  # and runs CPack in it; one package holds the libraries, headers, package
  # files and the tool, as a -dev package and its library would together.
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quorix)
  set(CPACK_PACKAGE_VENDOR "Quorix")
  set(CPACK_PACKAGE_CONTACT "Quorix developers <quorix@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_PACKAGE_DESCRIPTION
      "TQuorix compiles a formula once into x87 machine code (run as x86-64 code)\n"
      "and evaluates it with one direct call in 80-bit extended precision. This\n"
      "package holds the libraries, the C++ headers, the CMake package and the\n"
      "pkg-config file, and the command-line tool quorix.")
  string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  # The libraries' and the tool's own needs (libc6, libstdc++6, libgcc-s1), read
  # from the binaries by dpkg-shlibdeps; the headers need only a C++20 compiler.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
endif()
