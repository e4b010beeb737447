# What start-up hands down to the lower layers (the reporting layer's sink
# is tested with the reporting layer), and that a test binary run whole
# gives each case that state as a new process has it.
pelrin_test(base_hook_tests
  SOURCES hooks_test.cpp case_isolation_test.cpp
  DEPS pelrin_base)
