/*
 * Builds the history request for a set of devices and a span of time, sends it over a Connection
 * and turns the reply into the latest readings per device or into every reading asked for. Ask
 * checks the number of ids and sends; Latest or Every then passes on a failed request or reads the
 * body. The public functions differ in how the request is tried and in which of the two readings
 * they apply, and the parse functions read a body without a connection.
 */
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include <vornakell/api/driver_tervane7.h>

namespace api {
namespace {

// A reply read into an output of type Out: the latest reading per device, or every reading.
template <class Out>
Result<Out> Parse(std::string_view body) {
  Out out;
  // The type of out picks the ReadHistory overload. On failure a partly filled out is dropped and
  // just the error is returned.
  if (auto read = ReadHistory(body, out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

// The history request's reply, tried as `tries` says (a Tries or kLeaveLastTry).
template <class How>
auto Ask(Connection& conn, std::span<const uint32_t> ids, std::chrono::sys_seconds from,
         std::chrono::sys_seconds to, How tries) -> decltype(conn.GETRequest({}, {}, tries)) {
  // Seconds of 32 bits would end in January 2038, and adding a day to `to` could overflow before
  // that.
  static_assert(sizeof(std::chrono::sys_seconds::rep) >= 8);
  if (ids.size() > kMaxHistoryIds) {
    // Refused before anything is sent. The braces let one statement build either return type: a
    // plain Result, or an AllButLast whose first member is the result.
    return {Fail("a history request carries at most " + std::to_string(kMaxHistoryIds) +
                 " device ids, not " + std::to_string(ids.size()))};
  }
  return conn.GETRequest(DriverTervane7HistoryPath(ids, from, to), std::nullopt, tries);
}

// The latest reading per device of a history request's reply.
Result<Meterings> Latest(Result<std::string> body) {
  if (!body) return std::unexpected(std::move(body.error()));
  auto out = Parse<Meterings>(*body);
  // Only a reading error is marked here; a failed request returned above with the step it already
  // had. Parse cannot set it, as it also serves callers with no request.
  if (!out) out.error().step = ErrorStep::kRequest;
  return out;
}

// Every reading of a history request's reply that it asked for.
Result<History> Every(Result<std::string> body, std::span<const uint32_t> ids,
                      std::chrono::sys_seconds from, std::chrono::sys_seconds to) {
  if (!body) return std::unexpected(std::move(body.error()));
  // The span runs to one day after `to`, so the day that starts there counts as asked for: a `to`
  // of 1700006400 gives an end of 1700092800.
  const Asked asked{.ids = ids,
                    .from = from.time_since_epoch().count(),
                    .end = (to + std::chrono::days(1)).time_since_epoch().count()};
  History out;
  if (auto read = ReadHistory(*body, asked, out); !read) {
    read.error().step = ErrorStep::kRequest;
    return std::unexpected(read.error());
  }
  return out;
}

}  // namespace

// For ids 5 and 12 from 100 to 200 the path ends in "5,12&timefrom=100&timeto=200".
std::string DriverTervane7HistoryPath(std::span<const uint32_t> ids, std::chrono::sys_seconds from,
                                      std::chrono::sys_seconds to) {
  std::string path =
      "driver_tervane7/api/report/history?profile=1.0.98.2.0.255&menu=drv_t7_view&modem=";
  // An id takes at most 10 digits and a comma, hence 11. The 48 cover the two parameter names, 18
  // characters, and leave 30 for the times.
  path.reserve(path.size() + ids.size() * 11 + 48);
  // The longest 64-bit number has 20 characters with its sign, so to_chars has room enough and its
  // error code needs no check.
  char buf[24];
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) path += ',';
    path.append(buf, std::to_chars(buf, buf + sizeof buf, ids[i]).ptr);
  }
  path += "&timefrom=";
  path.append(buf, std::to_chars(buf, buf + sizeof buf, from.time_since_epoch().count()).ptr);
  path += "&timeto=";
  path.append(buf, std::to_chars(buf, buf + sizeof buf, to.time_since_epoch().count()).ptr);
  return path;
}

Result<Meterings> ParseHistory_1_0_98_2_0_255(std::string_view body) {
  return Parse<Meterings>(body);
}

Result<Readings> ParseHistoryReadings_1_0_98_2_0_255(std::string_view body) {
  return Parse<Readings>(body);
}

Result<Meterings> DriverTervane7History_1_0_98_2_0_255(Connection& conn,
                                                       std::span<const uint32_t> ids,
                                                       std::chrono::sys_seconds from,
                                                       std::chrono::sys_seconds to, Tries tries) {
  return Latest(Ask(conn, ids, from, to, tries));
}

AllButLast<Meterings> DriverTervane7History_1_0_98_2_0_255(Connection& conn,
                                                           std::span<const uint32_t> ids,
                                                           std::chrono::sys_seconds from,
                                                           std::chrono::sys_seconds to,
                                                           LeaveLastTry leave) {
  AllButLast<std::string> body = Ask(conn, ids, from, to, leave);
  // Moving the result leaves lastTry untouched, and it is handed on even when the body cannot be
  // read.
  return {.result = Latest(std::move(body.result)), .lastTry = body.lastTry};
}

Result<History> DriverTervane7HistoryReadings_1_0_98_2_0_255(Connection& conn,
                                                             std::span<const uint32_t> ids,
                                                             std::chrono::sys_seconds from,
                                                             std::chrono::sys_seconds to,
                                                             Tries tries) {
  // The same ids and times go to both calls, since the reply is matched against what was
  // requested.
  return Every(Ask(conn, ids, from, to, tries), ids, from, to);
}

AllButLast<History> DriverTervane7HistoryReadings_1_0_98_2_0_255(Connection& conn,
                                                                 std::span<const uint32_t> ids,
                                                                 std::chrono::sys_seconds from,
                                                                 std::chrono::sys_seconds to,
                                                                 LeaveLastTry leave) {
  AllButLast<std::string> body = Ask(conn, ids, from, to, leave);
  return {.result = Every(std::move(body.result), ids, from, to), .lastTry = body.lastTry};
}

}  // namespace api
