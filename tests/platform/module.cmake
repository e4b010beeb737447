# The module layer: loading a library at run time and finding its exports,
# and the check that only the user can change a file to be loaded.
add_library(platform_sample_module SHARED module_sample.cpp)
set_target_properties(platform_sample_module PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/sample_module")
pelrin_test(platform_module_tests
  SOURCES module_test.cpp
  DEPS pelrin_platform)
target_compile_definitions(platform_module_tests PRIVATE
  PELRIN_SAMPLE_MODULE="$<TARGET_FILE:platform_sample_module>")
add_dependencies(platform_module_tests platform_sample_module)
