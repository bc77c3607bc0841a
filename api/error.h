#pragma once

#include <expected>
#include <string>

namespace api {

// An error carries the text that callers print; it is passed up unchanged.
struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

}  // namespace api
