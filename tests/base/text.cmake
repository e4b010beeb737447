pelrin_test(base_text_tests
  SOURCES text_test.cpp
  DEPS pelrin_base)

pelrin_test(base_command_line_tests
  SOURCES command_line_test.cpp
  DEPS pelrin_base)
