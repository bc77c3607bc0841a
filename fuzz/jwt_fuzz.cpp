// The access token payload decoder. The input is a payload: it is tried as a whole token,
// then in each base64 form that a token may carry, which must all read the same.
#include <cstdint>
#include <string>
#include <string_view>

#include <vornakell/api/connection.h>

#include "fuzz/check.h"
#include "sim/base64.h"

namespace {

bool Same(const api::Result<api::JWTData>& a, const api::Result<api::JWTData>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().text == b.error().text;
  return a->expired == b->expired && a->APIKeys == b->APIKeys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  (void)api::GetJWTData(payload);
  const auto plain = api::GetJWTData("h." + sim::Base64(payload, true, false) + ".s");
  FUZZ_CHECK(Same(plain, api::GetJWTData("h." + sim::Base64(payload, true, true) + ".s")));
  FUZZ_CHECK(Same(plain, api::GetJWTData("h." + sim::Base64(payload, false, true))));
  FUZZ_CHECK(Same(plain, api::GetJWTData("h." + sim::Base64(payload, false, false) + ".s.x")));
  return 0;
}
