#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <vornakell/api/connection.h>
#include <vornakell/api/error.h>
#include <vornakell/api/history_reader.h>

namespace api {

// The history requests of profile 1.0.98.2.0.255. Every function may be called from any thread
// with a connection shared by them; results are the caller's. Errors are the connection's (their
// step kRequest, a reply that cannot be read kBadReply among them) and a request with too many
// ids (kOther).

// The most device ids that one history request carries: their list is part of the request's
// URL, and with ten-digit ids 512 of them make some 5.6 kB of it, within what HTTP servers take
// (a longer one may be refused with 414 URI Too Long). A request with more is refused here,
// unsent; a caller with more devices splits them.
inline constexpr size_t kMaxHistoryIds = 512;

std::string DriverTervane7HistoryPath(std::span<const uint32_t> ids, std::chrono::sys_seconds from,
                                      std::chrono::sys_seconds to);
// The latest reading per device of a history reply. A body that is not a valid JSON array
// is an error (of kind kBadReply) whose text says so and shows where (ReadHistory).
[[nodiscard]] Result<Meterings> ParseHistory_1_0_98_2_0_255(std::string_view body);
// Every reading of a history reply, in reply order: of each device every entry that the latest
// reading is chosen from, one per Timestamp (of two with the same Timestamp, the later in the
// reply, in the place of the first). A reply without such an entry gives none; a body that is not
// a valid JSON array is the same error as for ParseHistory_1_0_98_2_0_255.
[[nodiscard]] Result<Readings> ParseHistoryReadings_1_0_98_2_0_255(std::string_view body);

// The bounds are whole Unix seconds: a 64-bit count of seconds covers every day of the
// calendar. `tries`: Tries::kOnce sends the request once, whatever the connection's retry
// policy. The reply is held to the connection's MaxReplyBytes.
[[nodiscard]] Result<Meterings> DriverTervane7History_1_0_98_2_0_255(Connection& conn,
                                                                     std::span<const uint32_t> ids,
                                                                     std::chrono::sys_seconds from,
                                                                     std::chrono::sys_seconds to,
                                                                     Tries tries = Tries::kPolicy);
// The same, its last try left to the caller (AllButLast in retry.h): a caller that would rather
// ask for fewer devices than make the last try whole, or that makes it after the wait in `lastTry`
// with Tries::kOnce.
[[nodiscard]] AllButLast<Meterings> DriverTervane7History_1_0_98_2_0_255(
    Connection& conn, std::span<const uint32_t> ids, std::chrono::sys_seconds from,
    std::chrono::sys_seconds to, LeaveLastTry);
// The same request, with every reading of its reply that it asked for: of one of `ids`, with a
// time on one of the days from `from` to `to` (each a UTC midnight), so in [from, to + 1 day),
// and not held to 32 bits; the readings left out are counted by kind (ReadHistory with Asked).
// Otherwise as ParseHistoryReadings_1_0_98_2_0_255.
[[nodiscard]] Result<History> DriverTervane7HistoryReadings_1_0_98_2_0_255(
    Connection& conn, std::span<const uint32_t> ids, std::chrono::sys_seconds from,
    std::chrono::sys_seconds to, Tries tries = Tries::kPolicy);
// The same, its last try left to the caller, as above.
[[nodiscard]] AllButLast<History> DriverTervane7HistoryReadings_1_0_98_2_0_255(
    Connection& conn, std::span<const uint32_t> ids, std::chrono::sys_seconds from,
    std::chrono::sys_seconds to, LeaveLastTry);

}  // namespace api
