# A program that logs and ends without stopping the logger, run as a child
# by the logger tests.
pelrin_executable(logger_exit_child
  SOURCES logger_exit_child.cpp
  DEPS pelrin_base)

pelrin_test(base_logger_tests
  SOURCES logger_test.cpp
  DEPS pelrin_base pelrin_common_log)
target_compile_definitions(base_logger_tests PRIVATE
  LOGGER_EXIT_CHILD="$<TARGET_FILE:logger_exit_child>")
add_dependencies(base_logger_tests logger_exit_child)
