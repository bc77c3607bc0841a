// The command-line parser with the tool's options. The input is the argument list, one
// argument per NUL-separated piece.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "vornakell/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr const char* kNames[] = {"host", "p",     "user",  "pass",
                                           "date", "mysql", "table", "mode"};
  std::vector<std::string> words;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= in.size();) {
    size_t end = std::min(in.find('\0', start), in.size());
    words.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());

  vornakell::FlagSet flags;
  std::string values[std::size(kNames)];
  for (size_t i = 0; i < std::size(kNames); ++i) {
    flags.String(&values[i], kNames[i], std::string("default-") + kNames[i]);
  }
  int failures = 0;
  flags.SetFailure([&](std::string_view) { ++failures; });
  const bool ok = flags.Parse(args);

  // A failure (or -h) is told once; success never is.
  FUZZ_CHECK(failures == (ok ? 0 : 1));
  for (size_t i = 0; i < std::size(kNames); ++i) {
    const std::vector<char*> locations = flags.ValueLocations(kNames[i]);
    // Every location lies inside one argument, so that blanking it stays inside argv.
    for (char* at : locations) {
      bool inside = false;
      for (const std::string& w : words) {
        inside = inside || (at >= w.data() && at <= w.data() + w.size());
      }
      FUZZ_CHECK(inside);
    }
    // The last occurrence wins; without one the default stays.
    if (ok && locations.empty()) FUZZ_CHECK(values[i] == std::string("default-") + kNames[i]);
    if (!locations.empty()) FUZZ_CHECK(values[i] == locations.back());
  }
  // What the tool does to hide a password.
  for (char* at : flags.ValueLocations("pass")) std::memset(at, 'x', std::strlen(at));
  return 0;
}
