# What `cmake --install` puts in place besides the libraries, headers and tool
# (declared with their targets): the CMake package, the pkg-config file, and
# the Debian packages that CPack makes of all of it.
include(CMakePackageConfigHelpers)

set(QUORIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorix)
install(EXPORT ${QUORIX_EXPORT_SET} NAMESPACE Quorix:: DESTINATION ${QUORIX_CMAKE_DIR} COMPONENT development)
if(QUORIX_STATIC_TWINS)
  install(EXPORT QuorixStaticTargets NAMESPACE Quorix:: DESTINATION ${QUORIX_CMAKE_DIR} COMPONENT development)
endif()
configure_package_config_file(cmake/QuorixConfig.cmake.in ${PROJECT_BINARY_DIR}/QuorixConfig.cmake
  INSTALL_DESTINATION ${QUORIX_CMAKE_DIR})
# 1.x promises the 1.0 interface: any 1.y satisfies find_package(Quorix 1.x).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorixConfig.cmake ${PROJECT_BINARY_DIR}/QuorixConfigVersion.cmake
  DESTINATION ${QUORIX_CMAKE_DIR} COMPONENT development)

# pkg-config: for builds without CMake. The paths start from the file's own
# directory (${pcfiledir}), unless the install directories were given as
# absolute paths.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUORIX_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(QUORIX_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(QUORIX_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH pkgconfig_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" pkgconfig_to_prefix "${pkgconfig_to_prefix}")
  set(QUORIX_PC_PREFIX "\${pcfiledir}/${pkgconfig_to_prefix}")
  set(QUORIX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QUORIX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# The shared libraries name SLEEF and TBB themselves (NEEDED): a program
# links them only when it links statically (pkg-config --static).
set(quorix_pc_dependencies "-lsleef -ltbb -pthread")
if(BUILD_SHARED_LIBS)
  set(QUORIX_PC_LIBS_EXTRA "")
  set(QUORIX_PC_LIBS_PRIVATE "${quorix_pc_dependencies}")
else()
  set(QUORIX_PC_LIBS_EXTRA " ${quorix_pc_dependencies}")
  set(QUORIX_PC_LIBS_PRIVATE "")
endif()
configure_file(cmake/quorix.pc.in ${PROJECT_BINARY_DIR}/quorix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

if(PROJECT_IS_TOP_LEVEL)
  include(cmake/QuorixDebian.cmake)
endif()
