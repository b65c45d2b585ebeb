# korvane_component(<name>
#   [SOURCES <files>]          library sources; default: every *.cpp of the directory but *_test.cpp
#   [DEPS <targets>]           public link dependencies
#   [TESTS <files>]            GoogleTest sources; default: every *_test.cpp of the directory
#   [TEST_DEPS <targets>]      extra link dependencies of the test binary
#   [NETWORK])                 uses Asio: links korvane_asio and gets the shared precompiled header
#
# The library is korvane_<name> and its tests korvane_<name>_test, labelled
# <name> in ctest (ctest -L mux); <name> may
# contain a slash (app/hub), which becomes an underscore in target names.
# g++ 12 reports false positives inside libstdc++ string and vector code at
# -O2/-O3, and on the allocation of Asio coroutine frames.
set(KORVANE_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds
    -Wno-mismatched-new-delete)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # At -O2/-O3 it also reports a std::variant returned in its monostate (and
  # values kept in std::expected across awaits) as maybe uninitialised.
  list(APPEND KORVANE_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
endif()
if(CMAKE_UNITY_BUILD)
  # A unity source includes the component's sources, so g++ takes their
  # anonymous-namespace types for a header's and warns about every coroutine
  # frame that holds one; in a unity build those types still have one user.
  list(APPEND KORVANE_WARNINGS -Wno-subobject-linkage)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The list above is written for g++; the fuzz build compiles with clang,
  # where warnings are reported but do not stop the build.
  list(REMOVE_ITEM KORVANE_WARNINGS -Werror)
  list(APPEND KORVANE_WARNINGS -Wno-unknown-warning-option)
endif()

# Precompiled headers, each built once by a target of its own and reused by
# every target that includes them: korvane_pch holds Asio and fmt (the
# network libraries), korvane_test_pch those and GoogleTest (the tests that
# link korvane_asio and the end-to-end programs), korvane_plain_test_pch fmt
# and GoogleTest (the other tests: Asio's headers define objects that need
# korvane_asio). The owners compile with their users'
# flags and definitions, so the headers stay valid for every user
# (-Winvalid-pch with -Werror stops the build otherwise).
set(korvane_pch_anchor ${PROJECT_BINARY_DIR}/korvane_pch_anchor.cpp)
file(CONFIGURE OUTPUT ${korvane_pch_anchor} CONTENT "// Source of the precompiled header owners.\n")
set(korvane_pch_asio ${PROJECT_SOURCE_DIR}/internal/base/asio_pch.hpp)
add_library(korvane_pch OBJECT EXCLUDE_FROM_ALL ${korvane_pch_anchor})
target_compile_options(korvane_pch PRIVATE ${KORVANE_WARNINGS})
target_link_libraries(korvane_pch PRIVATE Boost::headers OpenSSL::SSL fmt::fmt)
target_precompile_headers(korvane_pch PRIVATE ${korvane_pch_asio} <fmt/format.h>)
if(KORVANE_TESTS)
  foreach(owner korvane_test_pch korvane_plain_test_pch)
    add_library(${owner} OBJECT EXCLUDE_FROM_ALL ${korvane_pch_anchor})
    target_compile_options(${owner} PRIVATE ${KORVANE_WARNINGS} -Wno-maybe-uninitialized)
    target_link_libraries(${owner} PRIVATE Boost::headers OpenSSL::SSL fmt::fmt GTest::gtest)
  endforeach()
  target_precompile_headers(korvane_test_pch PRIVATE ${korvane_pch_asio} <fmt/format.h> <gtest/gtest.h>)
  target_precompile_headers(korvane_plain_test_pch PRIVATE <fmt/format.h> <gtest/gtest.h>)
endif()

function(korvane_component name)
  cmake_parse_arguments(ARG "NETWORK" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  string(REPLACE "/" "_" tname "${name}")
  set(lib korvane_${tname})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER ARG_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  endif()
  if(NOT ARG_TESTS)
    file(GLOB ARG_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()  # a component directory that has no code yet
  endif()
  add_library(${lib} STATIC ${ARG_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${lib} PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
  if(ARG_NETWORK)
    target_link_libraries(${lib} PUBLIC korvane_asio)
    target_precompile_headers(${lib} REUSE_FROM korvane_pch)
  endif()
  if(KORVANE_TESTS AND ARG_TESTS)
    add_executable(${lib}_test ${ARG_TESTS})
    # Optimised builds of the tests' coroutine-heavy code make g++ 12 report
    # values held in std::expected across awaits as maybe uninitialised.
    target_compile_options(${lib}_test PRIVATE ${KORVANE_WARNINGS} -Wno-maybe-uninitialized)
    target_link_libraries(${lib}_test PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(ARG_NETWORK OR korvane_asio IN_LIST ARG_TEST_DEPS)
      target_precompile_headers(${lib}_test REUSE_FROM korvane_test_pch)
    else()
      target_precompile_headers(${lib}_test REUSE_FROM korvane_plain_test_pch)
    endif()
    target_compile_definitions(${lib}_test PRIVATE KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${lib}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES TIMEOUT 600 LABELS ${tname})
  endif()
endfunction()

# korvane_existing(<var> <targets>...): the targets among <targets> that are
# defined so far, for components that grow their dependencies over time.
function(korvane_existing out)
  set(found)
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      list(APPEND found ${t})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# korvane_forbid_links(<target> <forbidden>...): stops the configuration when
# <target> links any of <forbidden>, directly or through its dependencies, so
# a light component cannot quietly grow a heavy one underneath it.
function(korvane_forbid_links target)
  set(pending ${target})
  set(seen)
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(deps ${current} ${property})
      foreach(dep IN LISTS deps)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
        if(dep IN_LIST ARGN)
          message(FATAL_ERROR "${target} must not link ${dep} (reached through ${current})")
        endif()
        list(APPEND pending ${dep})
      endforeach()
    endforeach()
  endwhile()
endfunction()
