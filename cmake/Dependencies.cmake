# Third-party libraries, all from Debian packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED COMPONENTS json url CONFIG)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(Protobuf REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# Tests and fuzzing only: toml++ reads what the Codex editor wrote; the
# product has no TOML parser.
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
# Fuzzing only: expat and libxml2 judge what the XML loader reads.
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
# The tray asks the X server whether a compositor runs (its popover's shadow).
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
# The desktop app's views and runner; models stay plain C++.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Svg DBus)
add_library(parvel_qt_settings INTERFACE)
target_compile_definitions(parvel_qt_settings INTERFACE QT_NO_KEYWORDS)
# Node.js runs the npm test peers (scripts/install-deps).
find_program(PARVEL_NODE_EXECUTABLE node)
