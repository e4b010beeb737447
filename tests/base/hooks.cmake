# What start-up hands down to the lower layers (the reporting layer's sink
# is tested with the reporting layer).
pelrin_test(base_hook_tests
  SOURCES hooks_test.cpp
  DEPS pelrin_base)
