pelrin_test(platform_registry_tests
  SOURCES registry_test.cpp sqlite_file_test.cpp
  DEPS pelrin_platform SQLite::SQLite3)
