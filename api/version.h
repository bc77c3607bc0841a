#pragma once

// The version of the api library, its own and not the tool's. A program built against one
// version links and runs with every later one of the same major version; a new major version
// may change any name or type. The build reads these lines for the library's SONAME
// (libvornakell-api.so.MAJOR) and for the versions of its CMake and pkg-config packages.
#define VORNAKELL_API_VERSION_MAJOR 1
#define VORNAKELL_API_VERSION_MINOR 0
#define VORNAKELL_API_VERSION_PATCH 0
#define VORNAKELL_API_VERSION "1.0.0"
