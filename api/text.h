#pragma once

#include <string_view>

namespace api {

// `text` without the blanks (spaces and horizontal tabs) at either end: the optional white space
// around an HTTP header's value.
inline std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace api
