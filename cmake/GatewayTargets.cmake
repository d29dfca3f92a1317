# Helpers shared by every component folder.

# gateway_library(NAME SOURCES... [DEPS ...])
# One static library per component folder; its public headers are included
# as "<folder>/<header>.h" from src/.
function(gateway_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${GATEWAY_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# gateway_test(NAME SOURCES... [DEPS ...])
# A GoogleTest executable registered with ctest. In the ThreadSanitizer
# build the target exists (so folders may still configure it) but is neither
# built by default nor registered.
function(gateway_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _gateway_gtest(${name} "" SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
endfunction()

# gateway_concurrency_test(NAME SOURCES... [DEPS ...])
# A GoogleTest executable whose tests run many threads through shared
# objects. Defined in every build and labelled "concurrency"; in the
# ThreadSanitizer build (GATEWAY_TSAN) these are the only tests compiled,
# and `ctest -L concurrency` runs them.
function(gateway_concurrency_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _gateway_gtest(${name} concurrency SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  if(GATEWAY_TSAN)
    # The folders are left out of the default target; these tests are
    # taken back in, and pull in what they link.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL FALSE)
  endif()
endfunction()

function(_gateway_gtest name labels)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests/unit)
  # GCC 12 reports false maybe-uninitialized warnings inside <regex> and
  # <functional> under the sanitizers; tests use both freely.
  target_compile_options(${name} PRIVATE ${GATEWAY_WARNINGS} -Wno-maybe-uninitialized)
  # GCC 12 at -O3 inlines std::string and std::vector growth into test bodies
  # that start from literals and reports overlaps and overflows that cannot
  # happen ("literal" + std::string(...) and the like). The product code keeps
  # both warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-restrict -Wno-stringop-overflow)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(GATEWAY_TSAN AND NOT labels STREQUAL "concurrency")
    return()
  endif()
  set(properties TIMEOUT 120)
  if(labels)
    list(APPEND properties LABELS ${labels})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# gateway_fuzzer(NAME SOURCES... [DEPS ...])
function(gateway_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${GATEWAY_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# gateway_benchmark(NAME SOURCES... [DEPS ...])
function(gateway_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${GATEWAY_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# Adds every listed subfolder that has a CMakeLists.txt, so a component
# folder joins the build by carrying one.
function(gateway_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
