pelrin_test(platform_host_tests
  SOURCES host_test.cpp
  DEPS pelrin_platform)
