pelrin_test(platform_env_tests
  SOURCES paths_test.cpp win_error_test.cpp
  DEPS pelrin_platform)
