pelrin_test(base_system_tests
  SOURCES system_utils_test.cpp
  DEPS pelrin_base)
pelrin_add_resources(base_system_tests RESOURCES
  RCDATA 901 data/payload.txt
  ZIPRES 102 data/blob.bin)

# Prints what the program-path helpers say about the running program; the
# tests run copies of it under other names.
pelrin_executable(base_exe_probe
  SOURCES exe_probe.cpp
  DEPS pelrin_base)
add_dependencies(base_system_tests base_exe_probe)
target_compile_definitions(base_system_tests PRIVATE EXE_PROBE="$<TARGET_FILE:base_exe_probe>")
