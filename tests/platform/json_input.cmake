pelrin_test(platform_json_input_tests
  SOURCES json_input_test.cpp
  DEPS pelrin_platform)
