# How every Quorix target is declared: its warnings, and for the libraries
# their version, exported names and public headers.

# The build tree's public include directory: the installed headers and nothing
# else, arranged as they are installed (include/quorix/...), so that a project
# using Quorix through add_subdirectory sees what an installed copy offers.
set(QUORIX_PUBLIC_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
file(REMOVE_RECURSE ${QUORIX_PUBLIC_INCLUDE_DIR})  # a header no longer public must not linger

# Warnings belong to each target, never to the directory: a parent project
# keeps its own flags.
function(quorix_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
endfunction()

# The shared libraries find their siblings beside them ($ORIGIN), and the tool
# finds them from its bin directory, wherever the tree is installed or
# unpacked (cmake --install --prefix, dpkg -x); the dynamic loader does not
# pass a program's run path on to its libraries.
set(QUORIX_INSTALL_RUNPATH ${BUILD_SHARED_LIBS})

# A shared build that installs also archives the same position-independent
# objects as static libraries, installed beside the shared ones as a Debian
# -dev package holds them (Quorix::NAME from QuorixStaticTargets.cmake).
set(QUORIX_STATIC_TWINS OFF)
if(BUILD_SHARED_LIBS AND QUORIX_INSTALL AND QUORIX_INSTALL_STATIC)
  set(QUORIX_STATIC_TWINS ON)
endif()
if(BUILD_SHARED_LIBS)
  set(QUORIX_EXPORT_SET QuorixSharedTargets)
else()
  set(QUORIX_EXPORT_SET QuorixStaticTargets)
endif()

# The Release flags for the libraries' own sources when a parent project
# builds Quorix without choosing a build type (CMake would compile it
# unoptimised); a project of its own defaults to RelWithDebInfo instead.
set(QUORIX_DEFAULT_BUILD_FLAGS)
get_property(quorix_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(NOT PROJECT_IS_TOP_LEVEL AND NOT CMAKE_BUILD_TYPE AND NOT quorix_multi_config)
  separate_arguments(QUORIX_DEFAULT_BUILD_FLAGS UNIX_COMMAND "${CMAKE_CXX_FLAGS_RELEASE}")
endif()

# quorix_add_library(NAME SOURCES...): one of the libraries users link, static
# or shared after BUILD_SHARED_LIBS, available as Quorix::NAME. A shared build
# exports only what the installed headers declare (they open a default
# visibility region); everything else is hidden. g++ gives a class the
# visibility of its first declaration: a private header includes the public
# one rather than forward-declaring a public class.
function(quorix_add_library name)
  add_library(${name} ${ARGN})
  add_library(Quorix::${name} ALIAS ${name})
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    EXPORT_NAME ${name})
  if(QUORIX_INSTALL_RUNPATH)
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  # Static libraries go into shared objects too (a Python extension, a
  # plugin): position-independent unless the user or a parent project set
  # CMAKE_POSITION_INDEPENDENT_CODE, which then initialises the property.
  if(NOT DEFINED CMAKE_POSITION_INDEPENDENT_CODE)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_compile_features(${name} PUBLIC cxx_std_20)
  # The libraries' own sources include each other from the repository root
  # ("quorix/image/x86_emit.h", "native/x87/x86_instructions.h").
  target_include_directories(${name}
    PRIVATE ${PROJECT_SOURCE_DIR}
    INTERFACE $<BUILD_INTERFACE:${QUORIX_PUBLIC_INCLUDE_DIR}>
              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  quorix_set_warnings(${name})
  target_compile_options(${name} PRIVATE ${QUORIX_DEFAULT_BUILD_FLAGS})
  if(QUORIX_INSTALL)
    # Components as the Debian packages split them: runtime (libquorix1),
    # development (libquorix-dev: the .so links, archives, headers, CMake and
    # pkg-config files).
    install(TARGETS ${name} EXPORT ${QUORIX_EXPORT_SET}
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
  if(QUORIX_STATIC_TWINS)
    add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}>)
    set_target_properties(${name}_static PROPERTIES OUTPUT_NAME ${name} EXPORT_NAME ${name})
    target_compile_features(${name}_static PUBLIC cxx_std_20)
    target_include_directories(${name}_static
      INTERFACE $<BUILD_INTERFACE:${QUORIX_PUBLIC_INCLUDE_DIR}>
                $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    install(TARGETS ${name}_static EXPORT QuorixStaticTargets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
    # At the end of the library's own directory, where its dependencies are
    # declared and their imported targets visible (EVAL: a deferred call
    # reads its arguments' variables only when it runs).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL quorix_link_static_twin ${name})")
  endif()
endfunction()

# quorix_link_static_twin(NAME): the static twin links what the shared
# library links, with the twins in place of the Quorix libraries; what the
# shared library keeps private a static archive still passes on to the final
# link (CMake exports it as $<LINK_ONLY:...>).
function(quorix_link_static_twin name)
  get_target_property(linked ${name} LINK_LIBRARIES)
  get_target_property(public ${name} INTERFACE_LINK_LIBRARIES)
  if(NOT linked)
    return()
  endif()
  foreach(library ${linked})
    if(library MATCHES "^::@")
      continue()  # a directory marker of target_link_libraries
    endif()
    set(twin ${library})
    if(TARGET ${library}_static)
      set(twin ${library}_static)
    endif()
    if(public AND library IN_LIST public)
      target_link_libraries(${name}_static PUBLIC ${twin})
    else()
      target_link_libraries(${name}_static PRIVATE ${twin})
    endif()
  endforeach()
endfunction()

# quorix_public_headers(SUBDIR HEADERS...): headers of the current source
# directory (or of its folders: "memory/code_heap.h") that the component's
# header needs, placed in include/quorix/SUBDIR (SUBDIR "." for include/quorix
# itself) under the same relative path, in the build tree and when installed.
function(quorix_public_headers subdir)
  set(destination quorix)
  if(NOT subdir STREQUAL ".")
    set(destination quorix/${subdir})
  endif()
  foreach(header ${ARGN})
    get_filename_component(folder ${header} DIRECTORY)
    file(MAKE_DIRECTORY ${QUORIX_PUBLIC_INCLUDE_DIR}/${destination}/${folder})
    # A link, not a copy: an edit of the header is seen at once.
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${QUORIX_PUBLIC_INCLUDE_DIR}/${destination}/${header}
         SYMBOLIC)
    if(QUORIX_INSTALL)
      install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${destination}/${folder} COMPONENT development)
    endif()
  endforeach()
endfunction()
