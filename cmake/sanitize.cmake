# Sanitizer and fuzzing builds.
#
#   cmake --preset asan   # build-asan/: ASan + UBSan, whole build (VK_SANITIZE=address;undefined)
#   cmake --preset tsan   # build-tsan/: TSan, whole build (VK_SANITIZE=thread)
#   cmake --preset fuzz   # build-fuzz/: fuzz/ only (VK_FUZZ=ON, clang++-14)
#
# Every executable of a sanitizer build carries its run-time defaults (sanitizer_defaults.cpp):
# stop at the first report, so that a test (or the tool started by an end-to-end test) fails.

set(VK_SANITIZE "" CACHE STRING "Sanitizers for the whole build: \"address;undefined\" or \"thread\"")
option(VK_FUZZ "Build only the libFuzzer targets in fuzz/ (needs clang)" OFF)

if(VK_SANITIZE AND VK_FUZZ)
  message(FATAL_ERROR "VK_FUZZ brings its own sanitizers; leave VK_SANITIZE empty")
endif()

if(VK_SANITIZE)
  list(JOIN VK_SANITIZE "," vk_sanitizers)
  add_compile_options(-fsanitize=${vk_sanitizers} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${vk_sanitizers})
  # Instrumented code makes GCC's flow analysis see uninitialised reads where there are none
  # (e.g. inside libstdc++'s <regex>); the sanitizers themselves check the real ones.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  if("undefined" IN_LIST VK_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  # Linked as an object file of the executables only, so that no library's interface (nor
  # the installed api package) names it.
  add_library(vk_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
  add_link_options(
    "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:$<TARGET_OBJECTS:vk_sanitizer_defaults>>")
endif()

# A link option adds no dependency: every executable under `dir` is made to wait for the
# object file above, or a parallel build (or one that builds a single target) may link it first.
function(vk_sanitizer_dependencies dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      add_dependencies(${target} vk_sanitizer_defaults)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vk_sanitizer_dependencies(${sub})
  endforeach()
endfunction()

if(VK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VK_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  # The code under test gets coverage instrumentation; fuzz/ links the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# libstdc++ 12 declares std::expected only for compilers that report C++20 concepts in full
# (__cpp_concepts >= 202002L), and its special members rely on conditionally trivial
# overloads (P0848); clang before 16 has neither. For such a compiler, use a copy of the
# header with the condition dropped and the special members always user-provided: the same
# behaviour, only never trivial.
include(CheckCXXSourceCompiles)
set(probe [[
#include <expected>
#include <string>
int main() {
  std::expected<std::string, std::string> e = std::unexpected(std::string("x"));
  std::expected<void, std::string> v;
  return e.has_value() + !v.has_value();
}]])
check_cxx_source_compiles("${probe}" VK_HAVE_EXPECTED)
if(NOT VK_HAVE_EXPECTED)
  # The header that the compiler finds, from its dependency output.
  file(WRITE ${CMAKE_BINARY_DIR}/compat/probe.cpp "#include <expected>\n")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -std=c++2b -M ${CMAKE_BINARY_DIR}/compat/probe.cpp
                  OUTPUT_VARIABLE deps COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "[^ \t\n]*/c\\+\\+/[0-9]+/expected" header "${deps}")
  if(NOT header)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no usable <expected>")
  endif()
  file(READ ${header} text)
  set(ws "[ \t\n]+")
  string(REPLACE "__cplusplus > 202002L && __cpp_concepts >= 202002L" "__cplusplus > 202002L"
                 text "${text}")
  string(REGEX REPLACE "\n[ \t]*(constexpr )?~?expected\\((const expected&|expected&&)?\\) = default;"
                       "" text "${text}")
  string(REGEX REPLACE
         "${ws}&& \\(!is_trivially_(copy|move)_constructible_v<_Tp>${ws}\\|\\| !is_trivially_(copy|move)_constructible_v<_Er>\\)"
         "" text "${text}")
  string(REGEX REPLACE "${ws}&& \\(!is_trivially_(copy|move)_constructible_v<_Er>\\)" ""
                       text "${text}")
  string(REGEX REPLACE
         "${ws}requires \\(!is_trivially_destructible_v<_Tp>\\)${ws}\\|\\| \\(!is_trivially_destructible_v<_Er>\\)"
         "" text "${text}")
  string(REGEX REPLACE "${ws}requires \\(!is_trivially_destructible_v<_Er>\\)" "" text "${text}")
  file(WRITE ${CMAKE_BINARY_DIR}/compat/expected "${text}")
  set(CMAKE_REQUIRED_FLAGS "-isystem ${CMAKE_BINARY_DIR}/compat")
  check_cxx_source_compiles("${probe}" VK_HAVE_PATCHED_EXPECTED)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT VK_HAVE_PATCHED_EXPECTED)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot use ${header}, not even patched")
  endif()
  include_directories(BEFORE SYSTEM ${CMAKE_BINARY_DIR}/compat)
  message(STATUS "Using a patched copy of ${header}")
endif()
