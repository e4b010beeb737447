# Processes, named mutexes and launching; pelrin_process_helper (from
# tests/platform) is the second process.
pelrin_test(base_process_tests
  SOURCES process_util_test.cpp launch_test.cpp named_mutex_test.cpp
  DEPS pelrin_base)
add_dependencies(base_process_tests pelrin_process_helper)
target_compile_definitions(base_process_tests PRIVATE
  PELRIN_PROCESS_HELPER="$<TARGET_FILE:pelrin_process_helper>")
