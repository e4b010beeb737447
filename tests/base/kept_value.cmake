# The values computed once and kept for the process.
pelrin_test(base_kept_value_tests
  SOURCES kept_value_test.cpp
  DEPS pelrin_base)
