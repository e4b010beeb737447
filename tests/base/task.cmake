pelrin_test(base_task_tests
  SOURCES task_runner_test.cpp cancellation_test.cpp
  DEPS pelrin_base)
