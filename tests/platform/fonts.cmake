# Fonts private to the process (fontconfig's application fonts), and the
# unguessable owner-only folders they are written to.
pelrin_test(platform_font_tests
  SOURCES fonts_test.cpp
  DEPS pelrin_platform Fontconfig::Fontconfig)
target_compile_definitions(platform_font_tests PRIVATE PELRIN_TEST_FONT_FILE="${PELRIN_FONT_REGULAR}")
