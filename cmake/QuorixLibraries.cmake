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

# Installed outside the system's library directories, the shared libraries
# and the tool find the libraries they need beside them ($ORIGIN); the
# dynamic loader does not pass a program's run path on to its libraries.
set(QUORIX_INSTALL_RUNPATH OFF)
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES ${CMAKE_INSTALL_FULL_LIBDIR} quorix_system_libdir)
if(BUILD_SHARED_LIBS AND quorix_system_libdir EQUAL -1)
  set(QUORIX_INSTALL_RUNPATH ON)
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
  # ("quorix/tokenizer.h", "native/x86_instructions.h").
  target_include_directories(${name}
    PRIVATE ${PROJECT_SOURCE_DIR}
    INTERFACE $<BUILD_INTERFACE:${QUORIX_PUBLIC_INCLUDE_DIR}>
              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  quorix_set_warnings(${name})
  if(QUORIX_INSTALL)
    install(TARGETS ${name} EXPORT QuorixTargets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()

# quorix_public_headers(SUBDIR HEADERS...): headers of the current source
# directory that the component's header needs, placed in include/quorix/SUBDIR
# (SUBDIR "." for include/quorix itself) in the build tree and when installed.
function(quorix_public_headers subdir)
  set(destination quorix)
  if(NOT subdir STREQUAL ".")
    set(destination quorix/${subdir})
  endif()
  file(MAKE_DIRECTORY ${QUORIX_PUBLIC_INCLUDE_DIR}/${destination})
  foreach(header ${ARGN})
    # A link, not a copy: an edit of the header is seen at once.
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${QUORIX_PUBLIC_INCLUDE_DIR}/${destination}/${header}
         SYMBOLIC)
  endforeach()
  if(QUORIX_INSTALL)
    install(FILES ${ARGN} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${destination})
  endif()
endfunction()
