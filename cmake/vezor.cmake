# Warnings are errors for the library's own code only.
set(VZ_WARN_FLAGS -Wall -Wextra -Werror -Wmissing-field-initializers -Wformat=2 -Wvla)

find_package(PkgConfig QUIET)
find_package(Threads REQUIRED)

# One object library per module folder; files named *_sse41.cpp are the only
# ones built with -msse4.1 (their callers pick them at run time).
function(vz_add_module name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT _srcs)
    return()
  endif()
  add_library(vz_${name} OBJECT ${_srcs})
  target_include_directories(vz_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(vz_${name} PRIVATE ${VZ_WARN_FLAGS})
  target_compile_definitions(vz_${name} PRIVATE VZ_GIT_REV="${VZ_GIT_REV}" VZ_BUILDING_LIBRARY=1)
  foreach(_s ${_srcs})
    if(_s MATCHES "_sse41\\.cpp$")
      set_source_files_properties(${_s} TARGET_DIRECTORY vz_${name} PROPERTIES COMPILE_OPTIONS "-msse4.1")
    endif()
  endforeach()
  if(ARGN)
    target_link_libraries(vz_${name} PUBLIC ${ARGN})
  endif()
  set_property(GLOBAL APPEND PROPERTY VZ_MODULES vz_${name})
endfunction()
