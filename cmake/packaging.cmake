# Installation of the collector tool (component "tool") and its Debian package, and of
# the api library for other programs (component "api").
#
#   cmake -S . -B build-pkg -DVK_TESTS=OFF
#   cmake --build build-pkg -j2
#   (cd build-pkg && cpack -G DEB)        # build-pkg/vornakell_<version>_amd64.deb
#
# The armhf package comes from the cross build (scripts/build-armhf.sh). The api
# library's headers and CMake package are the component "api", which is not packaged:
#   cmake --install build-pkg --component api --prefix /opt/vornakell-api

include(GNUInstallDirs)

set(VK_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "Directory of the systemd units")
set(VK_SYSUSERS_DIR /usr/lib/sysusers.d)

# Debian installs manual pages compressed.
add_custom_command(
  OUTPUT vornakell.1.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/packaging/vornakell.1 vornakell.1
  COMMAND gzip -9nf vornakell.1
  DEPENDS packaging/vornakell.1
  VERBATIM)
add_custom_target(manpage ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/vornakell.1.gz)

install(TARGETS vornakell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornakell.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES sql/aplus.sql sql/aplus_history.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/vornakell COMPONENT tool)
install(FILES docs/USAGE.md docs/vornakell-alerts.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT tool)

# The package's maintainer: the Maintainer field, the changelog's entries and the
# copyright file's contact.
set(VK_MAINTAINER "vornakell developers <vornakell@kelvra.com>")

# Debian's changelog (compressed), whose top entry gives the package's revision
# (VK_DEB_RELEASE, cmake/version.cmake), and the machine-readable copyright file, whose
# licence text is that of LICENSE.
configure_file(packaging/debian/changelog.in changelog.Debian @ONLY)
add_custom_command(
  OUTPUT changelog.Debian.gz
  COMMAND gzip -9nkf changelog.Debian
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)

file(READ LICENSE VK_LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
if(NOT VK_LICENSE MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no 'Copyright (c) ...' line followed by the licence text")
endif()
set(VK_COPYRIGHT "${CMAKE_MATCH_1}")
# Continuation lines of a field: indented by one blank, an empty line written " .".
string(REPLACE "\n\n" "\n.\n" VK_LICENSE_TEXT "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " VK_LICENSE_TEXT " ${VK_LICENSE_TEXT}")
configure_file(packaging/debian/copyright.in copyright @ONLY)

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright
              ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
install(FILES packaging/vornakell.service packaging/vornakell.timer
        DESTINATION ${VK_SYSTEMD_UNIT_DIR} COMPONENT tool)
# The settings' template: the postinst makes /etc/vornakell/vornakell.env from it once, and the
# root-only secrets /etc/vornakell/pass and mysql beside it (no conffiles: upgrades keep them).
# Their folder is the package's: an upgrade from 0.95-1, whose conffile was there, then leaves
# it in place without a word.
install(FILES packaging/vornakell.env DESTINATION ${CMAKE_INSTALL_DATADIR}/vornakell
        COMPONENT tool)
install(DIRECTORY DESTINATION /etc/vornakell COMPONENT tool)
install(FILES packaging/vornakell.sysusers RENAME vornakell.conf
        DESTINATION ${VK_SYSUSERS_DIR} COMPONENT tool)

# --- the api library as a CMake package: find_package(api), target api::api ------
include(CMakePackageConfigHelpers)
set(VK_API_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/api)
# Its headers use std::expected: programs that link it compile as C++23.
target_compile_features(api PUBLIC cxx_std_23)
file(GLOB VK_API_HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/api/*.h)
list(FILTER VK_API_HEADERS EXCLUDE REGEX "test[^/]*\\.h$")  # helpers of the tests
install(FILES ${VK_API_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/api COMPONENT api)
install(TARGETS api EXPORT apiTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT api
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT api)
install(EXPORT apiTargets NAMESPACE api:: DESTINATION ${VK_API_CMAKE_DIR} COMPONENT api)
configure_package_config_file(cmake/apiConfig.cmake.in apiConfig.cmake
                              INSTALL_DESTINATION ${VK_API_CMAKE_DIR})
write_basic_package_version_file(apiConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/apiConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/apiConfigVersion.cmake
        DESTINATION ${VK_API_CMAKE_DIR} COMPONENT api)

# The example program builds against an installed copy (a temporary prefix). Not in a
# sanitizer build: its instrumented library would need an instrumented program.
if(VK_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT VK_SANITIZE)
  add_test(NAME api_package_example
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DEXAMPLE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/examples
                   -DWORK_DIR=${CMAKE_BINARY_DIR}/api-package-test
                   -DCXX=${CMAKE_CXX_COMPILER}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/test-example.cmake)
  set_tests_properties(api_package_example PROPERTIES TIMEOUT 120)  # it builds a program
endif()

# --- Debian package -----------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornakell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kelvra)
set(CPACK_PACKAGE_CONTACT "${VK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "collector of daily electricity meter readings into a MySQL table")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "vornakell logs in to the web API of the metering platform, fetches the daily
energy profile (A+ total and tariffs T1 to T4) of every device heard within the
last five years and keeps the latest reading of each device in a MySQL or
MariaDB table, or with -history every reading of the selected days as a row of
a table keyed by device and time (one row a device a day, 8 for last7days; the
table grows by 365 rows a device a year, about 50 MB per 1000 devices;
bulk=true in the connection string stores them several times faster). A
systemd timer runs the collection once a day.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VK_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-mysql-server | mariadb-server")
set(CPACK_STRIP_FILES ON)
# Only the tool's files, laid out from / (the install rules above name their places).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tool;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)

# The maintainer scripts, with the commands of packaging/debian/maintscript for
# dpkg-maintscript-helper where they say @VK_MAINTSCRIPT@, in a section marked as added
# (as debhelper does with a package.maintscript file).
file(STRINGS packaging/debian/maintscript VK_MAINTSCRIPT_COMMANDS REGEX "^[a-z]")
set(VK_MAINTSCRIPT "# Automatically added by cmake/packaging.cmake")
foreach(command IN LISTS VK_MAINTSCRIPT_COMMANDS)
  string(APPEND VK_MAINTSCRIPT "\ndpkg-maintscript-helper ${command} -- \"$@\"")
endforeach()
string(APPEND VK_MAINTSCRIPT "\n# End automatically added section")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm)
foreach(script preinst postinst postrm)
  configure_file(packaging/debian/${script} debian/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

if(CMAKE_CROSSCOMPILING)
  # CPack runs dpkg-shlibdeps for this machine's architecture only, so the armhf
  # run-time dependencies are named here: the packages of the libraries that
  # `readelf -d vornakell` lists as NEEDED. scripts/build-armhf.sh checks them against
  # dpkg-shlibdeps run for armhf.
  if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libcurl4 (>= 7.80.0), libgcc-s1 (>= 3.5), libmariadb3 (>= 3.0.0), libstdc++6 (>= 12)")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
