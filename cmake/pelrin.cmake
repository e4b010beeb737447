# Helpers shared by every CMakeLists.txt of the project.

set(PELRIN_WARNINGS -Wall -Wextra)
set(PELRIN_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)

# Compile options every target of ours gets.
function(pelrin_target_defaults target)
  target_compile_options(${target} PRIVATE ${PELRIN_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    PELRIN_VERSION_TEXT="${PROJECT_VERSION}"
    PELRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(PELRIN_SANITIZE)
    target_compile_options(${target} PRIVATE ${PELRIN_SAN_FLAGS})
    target_link_options(${target} PRIVATE ${PELRIN_SAN_FLAGS})
  endif()
endfunction()

# pelrin_add_subdirectories(<dir>): adds every direct child folder of <dir>
# that holds a CMakeLists.txt (tests/support is added first by the caller).
function(pelrin_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true "${PROJECT_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child ${children})
    get_filename_component(name "${child}" NAME)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt"
       AND NOT "${dir}/${name}" STREQUAL "tests/support")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# pelrin_library(<name> SOURCES ... [DEPS ...])
# A static library named pelrin_<name>; headers are included as "<folder>/x.h"
# from src/.
function(pelrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pelrin_${name} STATIC ${ARG_SOURCES})
  target_include_directories(pelrin_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(pelrin_${name} PUBLIC ${ARG_DEPS})
  pelrin_target_defaults(pelrin_${name})
endfunction()

# pelrin_executable(<name> SOURCES ... [DEPS ...])
function(pelrin_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  pelrin_target_defaults(${name})
endfunction()

# pelrin_test(<name> SOURCES ... [DEPS ...])
# A GoogleTest binary whose cases CTest runs one process each, so every case
# gets its own temporary environment root (see tests/support/test_main.cpp).
function(pelrin_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pelrin_test_support GTest::gmock)
  pelrin_target_defaults(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
