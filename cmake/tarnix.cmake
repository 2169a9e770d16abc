# Shared build helpers for Tarnix modules.

# -Wrestrict has false positives on std::string in g++ 12 at -O3.
set(TARNIX_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-restrict)

if(TARNIX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TARNIX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TARNIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARNIX_SANITIZE must be address, thread or empty")
endif()

# tarnix_module_selected(<name> <out>): whether module <name> is part of this build.
function(tarnix_module_selected name out)
  if(TARNIX_MODULES STREQUAL "")
    set(${out} TRUE PARENT_SCOPE)
  elseif(name IN_LIST TARNIX_MODULES)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# tarnix_library(<target> SOURCES ... [DEPS ...]): a static library of one module, with the
# project's warnings and src/ on its include path (headers are included as "base/error.h").
function(tarnix_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen)
  target_compile_options(${target} PRIVATE ${TARNIX_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# tarnix_test(<name> SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest executable registered
# with CTest; tests are discovered per case so ctest can run them in parallel.
function(tarnix_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARNIX_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    TARNIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TARNIX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
