pelrin_test(platform_icon_tests
  SOURCES icon_test.cpp
  DEPS pelrin_platform pelrin_ui)
