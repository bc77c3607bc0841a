#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vornakell/api/connection.h>
#include <vornakell/api/error.h>

namespace api {

// The device list requests of the platform's telecom service. Every function may be called from
// any thread with a connection shared by them; results are the caller's. Errors are the
// connection's (their step kRequest), a device list reply that cannot be read (kBadReply) and a
// filter that cannot be sent (kOther).

// A filter as constructed asks for what the platform expects of a filter that sets nothing: no
// bounds, no frequency plan, no limit and no offset (what SetDefault gives).
struct TelecomDeviceFilter {
  std::vector<int32_t> Dev_ids;   // "dev_ids"
  std::string Hw_type;            // "hw_type", sent as "type"
  std::string Protocol;           // "protocol"
  std::string Ul_phy;             // "ul_phy"
  std::string Dl_phy;             // "dl_phy"
  int32_t Ul_lasttime_from = -1;  // not sent when negative
  int32_t Ul_lasttime_to = -1;    // not sent when negative
  int32_t Freq_plan = -1;         // not sent when negative
  int32_t Limit = -1;             // not sent when -1; else a multiple of 32
  int32_t Offset = -1;            // not sent when -1

  // Back to the values above, the id list and texts kept.
  void SetDefault();
};

// The first parameter of a device list request: the kind of answer wanted.
enum class TelecomDeviceGetMode : int32_t {
  kNoList = 0,  // "list=false"
  kList = 1,    // "list=true": the reply carries the device ids
  kTotal = 2,   // "total=true"
  kNone = -1,   // no such parameter
};

// The request path for a mode and filter, or the limit error.
[[nodiscard]] Result<std::string> TelecomDevicePath(TelecomDeviceGetMode mode,
                                                    const TelecomDeviceFilter& filter);
// The largest device list reply taken. An entry of "x_ids" is the id in decimal and a comma:
// 11 bytes for the longest ids (ten digits), so 10 million devices need 110 MB, and this
// leaves room for blanks around the commas.
inline constexpr size_t kMaxDeviceListBytes = size_t{128} << 20;

// The "x_ids" of a list reply as device ids (fraction dropped, clamped to uint32).
[[nodiscard]] Result<std::vector<uint32_t>> ParseDeviceList(std::string_view body);

[[nodiscard]] Result<std::string> TelecomDeviceReq(Connection& conn, TelecomDeviceGetMode mode,
                                                   const TelecomDeviceFilter& filter);
// filter may be null: then no ids, texts or bounds and a limit of 0.
[[nodiscard]] Result<std::vector<uint32_t>> TelecomDeviceFullList(
    Connection& conn, const TelecomDeviceFilter* filter);
// The devices whose last uplink lies between `from` and `to`. A bound before 1970 or past
// 2038-01-19 03:14:07 UTC, which the filter's signed 32-bit seconds cannot hold, is left out.
[[nodiscard]] Result<std::vector<uint32_t>> TelecomDeviceOnlineList(
    Connection& conn, std::chrono::system_clock::time_point from,
    std::chrono::system_clock::time_point to);

}  // namespace api
