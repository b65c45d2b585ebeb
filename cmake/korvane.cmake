# korvane_component(<name>
#   SOURCES <files>            library sources (the component's static library korvane_<name>)
#   DEPS <targets>             public link dependencies
#   TESTS <files>              GoogleTest sources, built into korvane_<name>_test
#   TEST_DEPS <targets>        extra link dependencies of the test binary
#   NETWORK)                   uses Asio: gets the shared precompiled header
#
# <name> may contain a slash (app/hub); the target name uses an underscore.
function(korvane_component name)
  cmake_parse_arguments(ARG "NETWORK" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  string(REPLACE "/" "_" tname "${name}")
  set(lib korvane_${tname})
  add_library(${lib} STATIC ${ARG_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${lib} PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
  if(ARG_NETWORK)
    target_precompile_headers(${lib} PRIVATE ${PROJECT_SOURCE_DIR}/internal/base/asio_pch.hpp)
  endif()
  if(KORVANE_TESTS AND ARG_TESTS)
    add_executable(${lib}_test ${ARG_TESTS})
    target_compile_options(${lib}_test PRIVATE ${KORVANE_WARNINGS})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(ARG_NETWORK)
      target_precompile_headers(${lib}_test PRIVATE ${PROJECT_SOURCE_DIR}/internal/base/asio_pch.hpp)
    endif()
    # Tests may reach the component's fixtures and tools by path.
    target_compile_definitions(${lib}_test PRIVATE KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${lib}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES TIMEOUT 600)
  endif()
endfunction()

set(KORVANE_WARNINGS -Wall -Wextra -Wpedantic -Werror)
