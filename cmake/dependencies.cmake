# Third-party libraries, all from Debian 12 packages (scripts/packages/).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(LibArchive REQUIRED)
find_package(X11 REQUIRED)
if(NOT TARGET X11::xcb OR NOT TARGET X11::xcb_randr)
  message(FATAL_ERROR "libxcb with its RandR extension (libxcb1-dev, libxcb-randr0-dev) is required")
endif()
if(NOT TARGET X11::Xext)
  message(FATAL_ERROR "libXext with the Shape extension (libxext-dev) is required")
endif()
find_package(Fontconfig REQUIRED)
find_package(pugixml REQUIRED)
find_package(httplib CONFIG QUIET)
# Boost.Beast and Boost.Asio, header-only: the second HTTP back end.
find_package(Boost 1.74 REQUIRED)
if(PELRIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
# The test tools' servers: Debian builds cpp-httplib as a shared library with
# OpenSSL, zlib and brotli support; its pkg-config file carries the matching
# CPPHTTPLIB_* definitions.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The UI kit (src/ui): cairo, pango and fontconfig draw, SDL2 shows, pugixml
# reads the layouts, minizip the skin zip, gio asks the desktop portal for
# folders.
pkg_check_modules(PELRIN_UI_DEPS REQUIRED IMPORTED_TARGET
  cairo pangocairo pango pangoft2 fontconfig sdl2 pugixml minizip gio-2.0)
