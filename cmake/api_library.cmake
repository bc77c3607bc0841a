# The api library, libvornakell-api: its version, its objects, the static and the shared
# library made of them, and the folder through which the tree includes its headers.
#
# Its version is its own, in api/version.h: the shared library's SONAME carries the major
# version (libvornakell-api.so.1), and its CMake package accepts any version of the same major
# version (SameMajorVersion).

# Debian's multiarch folder for the libraries (lib/x86_64-linux-gnu) whatever the prefix, so
# that the package built with prefix /usr puts them where the system looks.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)

file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/api/version.h VK_API_VERSION_LINES
     REGEX "^#define VORNAKELL_API_VERSION_(MAJOR|MINOR|PATCH) ")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS api/version.h)
foreach(part MAJOR MINOR PATCH)
  if(NOT VK_API_VERSION_LINES MATCHES "VORNAKELL_API_VERSION_${part} ([0-9]+)")
    message(FATAL_ERROR "api/version.h: no VORNAKELL_API_VERSION_${part}")
  endif()
  set(VK_API_VERSION_${part} ${CMAKE_MATCH_1})
endforeach()
set(VK_API_VERSION ${VK_API_VERSION_MAJOR}.${VK_API_VERSION_MINOR}.${VK_API_VERSION_PATCH})

# Every include of the library's headers, in the tree as in a program of its own, reads
# <vornakell/api/...>: in the build tree, include/vornakell/api is a link to api/, so that no
# header of another folder can stand in for one of the library's.
set(VK_API_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${VK_API_INCLUDE_DIR}/vornakell)
file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/api ${VK_API_INCLUDE_DIR}/vornakell/api SYMBOLIC)

add_library(api_objects OBJECT
  api/retry.cpp
  api/clock.cpp
  api/http.cpp
  api/auth.cpp
  api/connection.cpp
  api/telecom.cpp
  api/history_reader.cpp
  api/driver_tervane7.cpp)
set_target_properties(api_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(api_objects PRIVATE API_PUBLIC_ENDPOINT="${API_PUBLIC_ENDPOINT}"
                                               ${VK_TIME64})
target_link_libraries(api_objects PRIVATE CURL::libcurl nlohmann_json::nlohmann_json)

# What a program that links either library gets: the headers, C++23 (they use std::expected)
# and the threads.
function(vk_api_usage target)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${VK_API_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} PUBLIC cxx_std_23)
  target_link_libraries(${target} PUBLIC Threads::Threads)
endfunction()
vk_api_usage(api_objects)

# An installed static library links libcurl's run-time library, which the installed package
# names by its file (vornakell::curl in cmake/vornakell-apiConfig.cmake.in, Libs.private in
# cmake/vornakell-api.pc.in), so that a program that links it needs no development package of
# libcurl; nlohmann-json is only compiled in.
get_target_property(VK_CURL_LIBRARY CURL::libcurl LOCATION)
file(REAL_PATH "${VK_CURL_LIBRARY}" VK_CURL_REAL)
get_filename_component(VK_CURL_NAME "${VK_CURL_REAL}" NAME)
string(REGEX REPLACE "(\\.so\\.[0-9]+).*$" "\\1" VK_CURL_SONAME "${VK_CURL_NAME}")

add_library(api STATIC $<TARGET_OBJECTS:api_objects>)
add_library(vornakell::api ALIAS api)
set_target_properties(api PROPERTIES OUTPUT_NAME vornakell-api EXPORT_NAME api)
vk_api_usage(api)
target_link_libraries(api PRIVATE $<BUILD_INTERFACE:CURL::libcurl>
                      INTERFACE $<INSTALL_INTERFACE:vornakell::curl>)

# The shared library exports the names of namespace api only (api/exports.map): what it
# compiles in of nlohmann-json and of the C++ library's templates stays inside. Not in the
# sanitizer and fuzz builds, which test the code through the static library.
if(NOT VK_SANITIZE AND NOT VK_FUZZ)
  add_library(api_shared SHARED $<TARGET_OBJECTS:api_objects>)
  add_library(vornakell::api-shared ALIAS api_shared)
  set_target_properties(api_shared PROPERTIES
    OUTPUT_NAME vornakell-api EXPORT_NAME api-shared
    VERSION ${VK_API_VERSION} SOVERSION ${VK_API_VERSION_MAJOR}
    LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/api/exports.map)
  vk_api_usage(api_shared)
  target_link_options(api_shared PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/api/exports.map -Wl,-z,defs)
  target_link_libraries(api_shared PRIVATE CURL::libcurl)
endif()
