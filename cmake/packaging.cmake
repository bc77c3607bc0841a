# Installation of the collector tool (component "tool", package vornakell) and of the api
# library (components api_runtime, package libvornakell-api1, and api_dev, package
# libvornakell-api-dev), and their Debian packages, all three from one cpack run:
#
#   cmake -S . -B build-pkg -DVK_TESTS=OFF
#   cmake --build build-pkg -j2
#   (cd build-pkg && cpack -G DEB)   # build-pkg/vornakell_<version>_amd64.deb and the library's
#
# The armhf packages come from the cross build (scripts/build-armhf.sh). With -DVK_TOOL=OFF
# only the library's. The library alone into a prefix of one's own:
#   cmake --install build-pkg --component api_runtime --prefix /opt/vornakell-api
#   cmake --install build-pkg --component api_dev --prefix /opt/vornakell-api

include(GNUInstallDirs)
set(VK_API_RUNTIME_PACKAGE libvornakell-api${VK_API_VERSION_MAJOR})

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

# Each package's copyright and changelog in its own documentation folder.
set(VK_DOC_PACKAGES api_dev libvornakell-api-dev)
if(TARGET api_shared)
  list(APPEND VK_DOC_PACKAGES api_runtime ${VK_API_RUNTIME_PACKAGE})
endif()
if(VK_TOOL)
  list(APPEND VK_DOC_PACKAGES tool vornakell)
endif()
while(VK_DOC_PACKAGES)
  list(POP_FRONT VK_DOC_PACKAGES component package)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright
                ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endwhile()

if(VK_TOOL)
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
endif()

# --- the api library: libvornakell-api ---------------------------------------------
# Component api_runtime: the shared library (libvornakell-api.so.MAJOR). Component api_dev: the
# headers in include/vornakell/api, the static library, the link libvornakell-api.so, the CMake
# package vornakell-api (targets vornakell::api and vornakell::api-shared) and vornakell-api.pc.
include(CMakePackageConfigHelpers)
set(VK_API_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vornakell-api)
file(GLOB VK_API_HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/api/*.h)
list(FILTER VK_API_HEADERS EXCLUDE REGEX "test[^/]*\\.h$")  # helpers of the tests
install(FILES ${VK_API_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vornakell/api
        COMPONENT api_dev)
install(TARGETS api EXPORT vornakell-apiTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT api_dev)
set(VK_API_COMPONENTS api_dev)
if(TARGET api_shared)
  install(FILES packaging/debian/libvornakell-api.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME ${VK_API_RUNTIME_PACKAGE} COMPONENT api_runtime)
  install(TARGETS api_shared EXPORT vornakell-apiTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT api_runtime
                  NAMELINK_COMPONENT api_dev)
  list(APPEND VK_API_COMPONENTS api_runtime)
endif()
install(EXPORT vornakell-apiTargets NAMESPACE vornakell:: DESTINATION ${VK_API_CMAKE_DIR}
        COMPONENT api_dev)
configure_package_config_file(cmake/vornakell-apiConfig.cmake.in vornakell-apiConfig.cmake
                              INSTALL_DESTINATION ${VK_API_CMAKE_DIR})
write_basic_package_version_file(vornakell-apiConfigVersion.cmake VERSION ${VK_API_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornakell-apiConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vornakell-apiConfigVersion.cmake
        DESTINATION ${VK_API_CMAKE_DIR} COMPONENT api_dev)
# The pkg-config file names its prefix from its own place, so that any prefix serves.
file(RELATIVE_PATH VK_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VK_PC_PREFIX "${VK_PC_PREFIX}")
configure_file(cmake/vornakell-api.pc.in vornakell-api.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornakell-api.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT api_dev)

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
  # A program with a header named like one of the library's, built against the installed
  # library with find_package and with pkg-config, static and shared (tests/consumer.sh).
  if(TARGET api_shared)
    add_test(NAME api_package_consumer
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/consumer.sh ${CMAKE_BINARY_DIR}
                     ${CMAKE_BINARY_DIR}/api-consumer-test)
    set_tests_properties(api_package_consumer PROPERTIES TIMEOUT 240)
  endif()
endif()

# --- Debian packages -----------------------------------------------------------
# One package per component: vornakell (the tool), libvornakell-api1 (the shared library) and
# libvornakell-api-dev. All three carry the version of the source (the tool's, with the
# revision of packaging/debian/changelog.in); the library's own version is in its SONAME and in
# its CMake and pkg-config packages.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${VK_API_COMPONENTS})
if(VK_TOOL)
  list(PREPEND CPACK_COMPONENTS_ALL tool)
endif()
set(CPACK_PACKAGE_NAME vornakell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kelvra)
set(CPACK_PACKAGE_CONTACT "${VK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE vornakell)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VK_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(VK_DEB_VERSION ${PROJECT_VERSION}-${VK_DEB_RELEASE})

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME vornakell)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "collector of daily electricity meter readings into a MySQL table
vornakell logs in to the web API of the metering platform, fetches the daily
energy profile (A+ total and tariffs T1 to T4) of every device heard within the
last five years and keeps the latest reading of each device in a MySQL or
MariaDB table, or with -history every reading of the selected days as a row of
a table keyed by device and time (one row a device a day, 8 for last7days; the
table grows by 365 rows a device a year, about 50 MB per 1000 devices;
bulk=true in the connection string stores them several times faster). A
systemd timer runs the collection once a day.")
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "default-mysql-server | mariadb-server")

set(VK_API_ABOUT "The library is a C++23 client of the web API of the metering platform:
login and token renewal, the device lists and the daily energy profile history
(OBIS 1.0.98.2.0.255), safe for use by many threads at once.")
set(CPACK_DEBIAN_API_RUNTIME_PACKAGE_NAME ${VK_API_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_API_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_API_RUNTIME_DESCRIPTION "client library of the metering platform's web API
${VK_API_ABOUT}
.
This package holds the shared library.")
# The shlibs file: a program built against 1.y needs libvornakell-api1 of at least this version.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg's ldconfig trigger, beside the ldconfig calls of cpack's maintainer scripts
# (packaging/debian/libvornakell-api.lintian-overrides).
set(CPACK_DEBIAN_API_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_API_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_API_DEV_PACKAGE_NAME libvornakell-api-dev)
set(CPACK_DEBIAN_API_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_API_DEV_DESCRIPTION "client library of the metering platform's web API (development files)
${VK_API_ABOUT}
.
This package holds the headers, the static library and the CMake and pkg-config
files.")
# A program that links the static library links libcurl's run-time library besides.
set(CPACK_DEBIAN_API_DEV_PACKAGE_DEPENDS "libcurl4 (>= 7.80.0)")
if(TARGET api_shared)
  string(PREPEND CPACK_DEBIAN_API_DEV_PACKAGE_DEPENDS
         "${VK_API_RUNTIME_PACKAGE} (= ${VK_DEB_VERSION}), ")
endif()

if(VK_TOOL)
  # The maintainer scripts, with the commands of packaging/debian/maintscript for
  # dpkg-maintscript-helper where they say @VK_MAINTSCRIPT@, in a section marked as added
  # (as debhelper does with a package.maintscript file).
  file(STRINGS packaging/debian/maintscript VK_MAINTSCRIPT_COMMANDS REGEX "^[a-z]")
  set(VK_MAINTSCRIPT "# Automatically added by cmake/packaging.cmake")
  foreach(command IN LISTS VK_MAINTSCRIPT_COMMANDS)
    string(APPEND VK_MAINTSCRIPT "\ndpkg-maintscript-helper ${command} -- \"$@\"")
  endforeach()
  string(APPEND VK_MAINTSCRIPT "\n# End automatically added section")
  set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm)
  foreach(script preinst postinst postrm)
    configure_file(packaging/debian/${script} debian/${script} @ONLY)
    list(APPEND CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA
         ${CMAKE_CURRENT_BINARY_DIR}/debian/${script})
  endforeach()
  set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

if(CMAKE_CROSSCOMPILING)
  # CPack runs dpkg-shlibdeps for this machine's architecture only, so the armhf
  # run-time dependencies are named here: the packages of the libraries that
  # `readelf -d vornakell` (and libvornakell-api.so) lists as NEEDED. scripts/build-armhf.sh
  # checks the tool's against dpkg-shlibdeps run for armhf.
  if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  endif()
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libcurl4 (>= 7.80.0), libgcc-s1 (>= 3.5), libmariadb3 (>= 3.0.0), libstdc++6 (>= 12)")
  set(CPACK_DEBIAN_API_RUNTIME_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libcurl4 (>= 7.80.0), libgcc-s1 (>= 3.5), libstdc++6 (>= 12)")
else()
  set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_API_RUNTIME_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
