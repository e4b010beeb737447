pelrin_test(base_registry_tests
  SOURCES registry_test.cpp
  DEPS pelrin_base SQLite::SQLite3)
