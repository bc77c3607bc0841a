// Query-value percent-decoding. Any text decodes without harm; the output of an encoder
// decodes back to the bytes it encoded. The first input byte picks the encoder's style.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "vornakell/db/dsn.h"

namespace {

// Escapes each byte as %XX unless a flag lets it through. A literal '+' is not in the unreserved
// set, so it goes out as %2B and cannot come back as a space.
std::string Encode(std::string_view in, bool lowerHex, bool keepUnreserved, bool plusForSpace) {
  const char* hex = lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  // Unsigned, since a negative char would make hex[c >> 4] index before the array.
  for (unsigned char c : in) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (keepUnreserved && unreserved) {
      out += static_cast<char>(c);
    } else if (plusForSpace && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto decoded = vornakell::PercentDecode(in);
  if (decoded) FUZZ_CHECK(decoded->size() <= in.size());
  if (in.find('%') == std::string_view::npos) {
    std::string plain(in);
    for (char& c : plain) c = c == '+' ? ' ' : c;
    FUZZ_CHECK(decoded && *decoded == plain);
  }
  // Without a first byte there is no style to pick, and substr(1) would throw on an empty view.
  if (size == 0) return 0;
  const std::string_view bytes = in.substr(1);
  // A first byte of 5 gives lower-case hex, escapes letters too and writes spaces as '+'.
  const auto back = vornakell::PercentDecode(Encode(bytes, data[0] & 1, data[0] & 2, data[0] & 4));
  FUZZ_CHECK(back && *back == bytes);
  return 0;
}
