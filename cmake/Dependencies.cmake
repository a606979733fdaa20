# Libraries the system calls; all come from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(YAJL REQUIRED IMPORTED_TARGET yajl)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
find_path(RAPIDXML_INCLUDE_DIR rapidxml/rapidxml.hpp PATHS /usr/include REQUIRED)
find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)
find_path(BOOST_CIRCULAR_BUFFER_DIR boost/circular_buffer.hpp REQUIRED)

add_library(vudi_deps INTERFACE)
target_link_libraries(vudi_deps INTERFACE
  OpenSSL::SSL OpenSSL::Crypto SQLite::SQLite3 ZLIB::ZLIB
  PkgConfig::MINIZIP PkgConfig::YAJL PkgConfig::QRENCODE PkgConfig::ICU Threads::Threads)
# RapidXML, date and Boost are header-only under /usr/include: the checks above
# only prove that they are installed.
