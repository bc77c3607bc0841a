/*
 * Builds the simulated platform's replies and tokens by computation alone: readings are hashed
 * from the device id and the day, so nothing is stored and the same request yields the same body.
 * HistoryBody walks the devices, asks ReadingFor for one Reading a day and writes the JSON by
 * hand, with AppendThousandths keeping the numbers exact decimals. DeviceIds and MakeToken stand
 * apart from that path and need only their arguments.
 */
#include "sim/data.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sim/base64.h"
#include "sim/text.h"

namespace sim {
namespace {

constexpr int64_t kDay = 86400;

// thousandths / 1000 with at most three fraction digits and no trailing zeros.
void AppendThousandths(std::string& out, int64_t thousandths) {
  AppendNumber(out, thousandths / 1000);
  int frac = static_cast<int>(thousandths % 1000);
  if (frac == 0) return;
  char digits[4] = {'.', static_cast<char>('0' + frac / 100),
                    static_cast<char>('0' + frac / 10 % 10), static_cast<char>('0' + frac % 10)};
  // frac is not zero here, so the trim stops at a digit before it reaches the point: 1250 gives
  // ".250", then ".25".
  size_t n = 4;
  while (digits[n - 1] == '0') --n;
  out.append(digits, n);
}

}  // namespace

std::vector<uint32_t> DeviceIds(const Config& cfg) {
  size_t total = static_cast<size_t>(std::max(cfg.devices, 0));
  size_t repeats = std::clamp<size_t>(std::max(cfg.duplicates, 0), 0, total);
  // At least one id stays distinct in a non-empty list, or the modulo below would divide by zero.
  // With 5 devices and 2 duplicates, distinct is 3 and ids[3], ids[4] repeat ids[0], ids[1].
  size_t distinct = std::max(total - repeats, std::min<size_t>(total, 1));
  std::vector<uint32_t> ids(total);
  for (size_t i = 0; i < total; ++i) {
    ids[i] = i < distinct ? cfg.firstId + static_cast<uint32_t>(i) * cfg.idStride
                          : ids[(i - distinct) % distinct];
  }
  return ids;
}

Reading ReadingFor(uint32_t device, int64_t dayUnix) {
  Reading r;
  r.ts = dayUnix;
  // Days since 1860, so that every register stays positive for times before 1970.
  int64_t day = (dayUnix >= 0 ? dayUnix / kDay : (dayUnix - kDay + 1) / kDay) + 40000;
  for (int t = 1; t <= 4; ++t) {
    uint64_t h = Mix(uint64_t{device} * 8 + t);
    if (t >= 3 && h % 5 == 0) continue;                     // a meter without this tariff
    int64_t rate = 1000 + static_cast<int64_t>(h % 29000);  // thousandths per day
    int64_t base = static_cast<int64_t>((h >> 20) % 1'000'000'000);
    // Jitter stays below one day's rate, so a later day never reads lower, even after the cut to
    // whole units.
    int64_t jitter = static_cast<int64_t>(Mix(h ^ static_cast<uint64_t>(day)) % rate);
    int64_t v = base + rate * day + jitter;
    if ((h >> 8) % 4 == 0) v -= v % 1000;  // some meters report whole units
    r.thousandths[t] = v;
    // Summed after the cut, so the total equals the tariffs as written.
    r.thousandths[0] += v;
  }
  return r;
}

std::string MakeToken(int64_t exp, const std::vector<std::string>& apiKeys, bool padded,
                      std::string_view signature) {
  nlohmann::ordered_json payload = {{"exp", exp}, {"apiKeys", apiKeys}};
  return Base64(R"({"alg":"HS256","typ":"JWT"})", !padded, padded) + "." +
         Base64(payload.dump(), !padded, padded) + "." + std::string(signature);
}

std::string HistoryBody(std::span<const uint32_t> modems, int64_t from, int64_t to,
                        int missingEvery, std::span<const uint32_t> outOfRange) {
  // Both ends count: 0 to 172800 is 3 days. A reversed interval gives none, and each device then
  // has an empty list.
  int64_t days = to >= from ? (to - from) / kDay + 1 : 0;

  std::string out;
  out.reserve(2 + modems.size() * (40 + static_cast<size_t>(days) * 120));
  out += '[';
  std::vector<int64_t> order(days);
  for (size_t m = 0; m < modems.size(); ++m) {
    uint32_t id = modems[m];
    if (m > 0) out += ',';
    out += R"({"modem":)";
    AppendNumber(out, id);
    out += R"(,"meterings":[)";
    const bool tooLarge = std::ranges::find(outOfRange, id) != outOfRange.end();
    if (missingEvery <= 0 || id % missingEvery != 0) {
      // Readings in a device-dependent order, so that the latest is not always last.
      for (int64_t d = 0; d < days; ++d) order[d] = d;
      if (id % 3 == 1) std::ranges::reverse(order);
      // Three days become 2, 0, 1. With no days, end() - 1 would be invalid.
      if (id % 3 == 2 && days > 1) std::ranges::rotate(order, order.end() - 1);
      for (int64_t d = 0; d < days; ++d) {
        Reading r = ReadingFor(id, from + order[d] * kDay);
        if (d > 0) out += ',';
        out += R"({"1.0.0":)";
        AppendNumber(out, r.ts);
        static constexpr const char* kKeys[5] = {R"(,"1.8.0":)", R"(,"1.8.1":)", R"(,"1.8.2":)",
                                                 R"(,"1.8.3":)", R"(,"1.8.4":)"};
        for (int i = 0; i < 5; ++i) {
          out += kKeys[i];
          if (i == 0 && tooLarge) {
            out += "1e18";
          } else {
            AppendThousandths(out, r.thousandths[i]);
          }
        }
        out += '}';
      }
    }
    out += "]}";
  }
  out += ']';
  return out;
}

}  // namespace sim
