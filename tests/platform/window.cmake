pelrin_test(platform_window_tests
  SOURCES window_test.cpp
  DEPS pelrin_platform)
