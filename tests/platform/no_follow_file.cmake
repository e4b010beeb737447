pelrin_test(platform_no_follow_file_tests
  SOURCES no_follow_file_test.cpp
  DEPS pelrin_platform)
