#pragma once
// Base64 encoding, as the platform writes a token's pieces: the standard alphabet or the
// URL-safe one, with or without '=' padding.

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

inline std::string Base64(std::string_view data, bool url, bool padded) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  if (padded) out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

}  // namespace sim
