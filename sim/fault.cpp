/*
 * Turns the comma-separated key=value form of a fault into a Fault, one item per pass, starting
 * from the struct's defaults. The first bad item ends the parse with nullopt, so a caller never
 * gets a half-filled Fault. Keys may come in any order, and a repeated key overwrites the earlier
 * value.
 */
#include "sim/fault.h"

#include "sim/text.h"

namespace sim {

std::optional<Fault> ParseFault(std::string_view text) {
  Fault f;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // The npos test matters: npos + 1 wraps to 0, which would hand back the same text and loop for
    // ever. A trailing comma leaves an empty rest and is accepted.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    bool ok = true;
    if (key == "path") {
      f.path = value;
      ok = value.starts_with('/');
    } else if (key == "status") {
      ok = ParseNumber(value, f.status);
    } else if (key == "delay") {
      ok = ParseNumber(value, f.delayMs);
    } else if (key == "nth") {
      ok = ParseNumber(value, f.nth);
    } else if (key == "after") {
      ok = ParseNumber(value, f.after) && f.after >= 0;
    } else if (key == "device") {
      uint32_t device = 0;
      ok = ParseNumber(value, device);
      f.device = device;
    } else if (key == "retryafter") {
      f.retryAfter = value;
    } else if (key == "first") {
      int first = 0;
      // Read as a number, so 2 is refused instead of counting as true.
      ok = ParseNumber(value, first) && (first == 0 || first == 1);
      f.firstTry = first == 1;
    } else if (key == "share") {
      ok = ParseNumber(value, f.share) && f.share >= 0 && f.share <= 1;
    } else if (key == "offset") {
      ok = ParseNumber(value, f.offset) && f.offset >= 0 && f.offset <= 1;
    } else if (key == "body") {
      if (value == "normal") {
        f.body = BodyMode::kNormal;
      } else if (value == "malformed") {
        f.body = BodyMode::kMalformed;
      } else if (value == "truncated") {
        f.body = BodyMode::kTruncated;
      } else if (value == "dropped") {
        f.body = BodyMode::kDropped;
      } else if (value == "empty") {
        f.body = BodyMode::kEmpty;
      } else if (value == "badgzip") {
        f.body = BodyMode::kBadGzip;
      } else {
        ok = false;
      }
    } else {
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  // Also refuses an empty text, which skips the loop.
  if (f.path.empty()) return std::nullopt;
  return f;
}

}  // namespace sim
