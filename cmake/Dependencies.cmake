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

# The desktop mode: GTK, WebKitGTK, the tray indicator and libnotify. Built
# only where all are found (scripts/install-deps.sh installs them); without
# them the program and its tests are the headless ones.
option(VUDI_DESKTOP_MODE "Build the desktop mode where its packages are found" ON)
set(VUDI_DESKTOP OFF)
if(VUDI_DESKTOP_MODE)
  pkg_check_modules(VUDI_DESKTOP_PACKAGES QUIET IMPORTED_TARGET
    gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libnotify libqrencode)
  if(VUDI_DESKTOP_PACKAGES_FOUND)
    set(VUDI_DESKTOP ON)
  else()
    message(STATUS "Desktop mode: not built (GTK, WebKitGTK, the tray indicator or libnotify missing)")
  endif()
endif()
