// The version record every binary of the project carries (see
// platform/file_version.h). Added to each executable by pelrin.cmake.
#include <cstdint>

#include "platform/file_version.h"

namespace {

#define PELRIN_VERSION_STRINGS                                                                      \
  u"CompanyName\0" u"Velmora\0" u"ProductName\0" u"Pelrin\0" u"FileVersion\0" PELRIN_VERSION_TEXT \
  u"\0" u"ProductVersion\0" PELRIN_VERSION_TEXT u"\0"

struct VersionRecord {
  platform::VersionRecordHeader header;
  char16_t strings[sizeof(PELRIN_VERSION_STRINGS) / sizeof(char16_t)];
};

// U.S. English, Unicode: the pair Windows resource compilers write by default.
constexpr std::uint16_t kLanguage = 0x0409;
constexpr std::uint16_t kCodePage = 1200;

[[gnu::used, gnu::section(".pelrin_version")]] const VersionRecord kVersionRecord = {
    {{'P', 'L', 'R', 'N', 'V', 'E', 'R', '1'}, sizeof(VersionRecord), kLanguage, kCodePage},
    PELRIN_VERSION_STRINGS};

}  // namespace
