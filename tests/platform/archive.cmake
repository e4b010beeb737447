# The 7z extractor against archives made by the real 7-Zip (7zz).
pelrin_test(platform_seven_zip_tests
  SOURCES seven_zip_test.cpp
  DEPS pelrin_platform LibArchive::LibArchive)
