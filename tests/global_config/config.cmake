pelrin_test(global_config_source_tests
  SOURCES install_source_test.cpp cmdline_parser_test.cpp
  DEPS pelrin_global_config)
