# The warnings every build of the project's own code shows. They are errors
# only with VZ_WERROR (the test script's builds, on the compilers it installs):
# a compiler this project has not met, or a distribution's own flags, may warn
# where the code is right, and a user's build must still finish.
set(VZ_WARN_FLAGS -Wall -Wextra -Wmissing-field-initializers -Wformat=2 -Wvla)
# -Werror when VZ_WERROR is on, else empty: for the checks that call the
# compiler themselves (tests/layout) and for SWIG.
set(VZ_WERROR_FLAG)
if(VZ_WERROR)
  set(VZ_WERROR_FLAG -Werror)
  list(APPEND VZ_WARN_FLAGS -Werror)
endif()
# Every target of the project's own code gets them: library, module, tests,
# examples, fuzz harnesses and tools (SWIG's generated wrapper opts out).
add_compile_options(${VZ_WARN_FLAGS})

find_package(PkgConfig QUIET)
find_package(Threads REQUIRED)

# The public headers (src/vezor.h, src/vzalgo.h) alone, in a folder of their
# own: the modules must not have src/ itself on their include path, where
# every module's private headers would be within reach.
set(VZ_PUBLIC_INCLUDE ${PROJECT_BINARY_DIR}/vz_public_include)
file(MAKE_DIRECTORY ${VZ_PUBLIC_INCLUDE})
foreach(_h vezor.h vzalgo.h)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${_h} ${VZ_PUBLIC_INCLUDE}/${_h} SYMBOLIC)
endforeach()
add_library(vz_public_headers INTERFACE)
target_include_directories(vz_public_headers INTERFACE ${VZ_PUBLIC_INCLUDE})

# One static library per module folder, linking only the modules below it:
#   vz_add_module(<name> [DEPS <modules below>...] [LIBS <outside libraries>...])
# Headers a module offers to the layers above live in <name>/include/<name>/
# and reach only the modules that link it; the headers in the module folder
# itself are its own (included by file name). So an include that goes up, or
# into another module's private header, fails to build. Files named
# *_sse41.cpp are the only ones built with -msse4.1 (their callers pick them
# at run time).
function(vz_add_module name)
  cmake_parse_arguments(_a "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(vz_${name} STATIC ${_srcs})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(vz_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    set_property(GLOBAL APPEND PROPERTY VZ_MODULE_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_compile_options(vz_${name} PRIVATE ${VZ_WARN_FLAGS})
  target_compile_definitions(vz_${name} PRIVATE VZ_GIT_REV="${VZ_GIT_REV}" VZ_BUILDING_LIBRARY=1)
  foreach(_s ${_srcs})
    if(_s MATCHES "_sse41\\.cpp$")
      set_source_files_properties(${_s} TARGET_DIRECTORY vz_${name} PROPERTIES COMPILE_OPTIONS "-msse4.1")
    endif()
  endforeach()
  set(_deps)
  foreach(_d ${_a_DEPS})
    list(APPEND _deps vz_${_d})
  endforeach()
  target_link_libraries(vz_${name} PUBLIC vz_public_headers ${_deps} ${_a_LIBS} Threads::Threads)
  if(_a_LIBS)
    set_property(GLOBAL APPEND PROPERTY VZ_MODULE_LIBS ${_a_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VZ_MODULES vz_${name})
endfunction()
