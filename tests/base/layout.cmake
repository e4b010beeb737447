# Installation layout, values and flags, and the marks under the product key.
pelrin_test(base_layout_tests
  SOURCES install_paths_test.cpp install_layout_test.cpp multi_inst_test.cpp multi_inst_values_test.cpp marks_test.cpp
  DEPS pelrin_base)
