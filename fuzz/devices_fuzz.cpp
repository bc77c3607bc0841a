// The device list reader. Ids that it read, written back as a list, read the same.
#include <cstdint>
#include <string>
#include <string_view>

#include <vornakell/api/telecom.h>

#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto ids =
      api::ParseDeviceList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!ids) return 0;
  std::string list = "{\"x_ids\":[";
  for (size_t i = 0; i < ids->size(); ++i) {
    if (i > 0) list += ',';
    list += std::to_string((*ids)[i]);
  }
  list += "]}";
  const auto again = api::ParseDeviceList(list);
  FUZZ_CHECK(again && *again == *ids);
  return 0;
}
