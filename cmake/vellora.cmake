# Shared build helpers.

set(VL_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# Real-window tests run under their own Xvfb. Without -noreset the server
# regenerates whenever its last client leaves, and on a busy machine a program
# started in that moment cannot open the display; a test that starts the
# program several times then fails for no fault of ours.
set(VL_XVFB_ARGS -a -s "-screen 0 1280x1024x24 -noreset")

# Adds every direct subfolder of DIR that has a CMakeLists.txt, in name order.
function(vl_add_subdirs dir)
  file(GLOB children RELATIVE "${CMAKE_SOURCE_DIR}/${dir}" "${CMAKE_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child ${children})
    if(EXISTS "${CMAKE_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt")
      if(VL_FUZZ)
        # Fuzz builds compile only what their targets link.
        add_subdirectory("${CMAKE_SOURCE_DIR}/${dir}/${child}" "${CMAKE_BINARY_DIR}/${dir}/${child}" EXCLUDE_FROM_ALL)
      else()
        add_subdirectory("${CMAKE_SOURCE_DIR}/${dir}/${child}" "${CMAKE_BINARY_DIR}/${dir}/${child}")
      endif()
    endif()
  endforeach()
endfunction()

# Adds DIR itself when it has a CMakeLists.txt.
function(vl_add_subdirs_if dir)
  if(EXISTS "${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory("${CMAKE_SOURCE_DIR}/${dir}" "${CMAKE_BINARY_DIR}/${dir}")
  endif()
endfunction()

# vl_library(name SOURCES ... [DEPS ...]): a static module library `vl_<name>`
# whose public headers are included as "core/<module>/<header>.hpp" from the
# repository root.
function(vl_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vl_${name} STATIC ${A_SOURCES})
  target_include_directories(vl_${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_compile_options(vl_${name} PRIVATE ${VL_WARNINGS})
  target_link_libraries(vl_${name} PUBLIC ${A_DEPS})
endfunction()

# vl_test(name SOURCES ... [DEPS ...]): a GoogleTest executable run by ctest.
# Test cases are discovered one by one so ctest's summary counts them.
function(vl_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(test_${name} ${A_SOURCES})
  target_include_directories(test_${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_compile_options(test_${name} PRIVATE ${VL_WARNINGS})
  target_link_libraries(test_${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    VL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VL_SOURCE_DIR=${CMAKE_SOURCE_DIR};VL_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
