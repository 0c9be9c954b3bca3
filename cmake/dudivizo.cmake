# dudivizo_library(NAME SOURCES ... DEPS ... PRIVATE_DEPS ...): a static
# library of one subsystem. Its headers are included as "subsystem/file.h"
# from the src/ folder, the only include path it gives its users. DEPS are
# what its headers expose; PRIVATE_DEPS what only its sources use.
function(dudivizo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# dudivizo_test(NAME SOURCES ... DEPS ...): one GoogleTest program, registered with CTest.
function(dudivizo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} test_support GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
