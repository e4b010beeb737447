# What start-up hands down to the lower layers, and the reporter that
# installs itself as the event sink.
pelrin_test(base_hook_tests
  SOURCES hooks_test.cpp
  DEPS pelrin_base pelrin_kivoral_report)
