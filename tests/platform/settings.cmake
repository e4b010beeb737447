pelrin_test(platform_settings_tests
  SOURCES settings_test.cpp
  DEPS pelrin_platform)
