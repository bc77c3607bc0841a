// The token reply reader. Whatever it reads must survive the way back: written as a
// request body and read again, the tokens stay the same.
#include <cstdint>
#include <string_view>

#include <vornakell/api/auth.h>

#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const api::Tokens t =
      api::ParseTokens(std::string_view(reinterpret_cast<const char*>(data), size));
  const api::Tokens back = api::ParseTokens(api::ToJSON(t));
  FUZZ_CHECK(back.JWT == t.JWT && back.RT == t.RT && back.SC == t.SC && back.SID == t.SID);
  return 0;
}
