#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <vornakell/api/history_reader.h>
#include <vornakell/api/numbers.h>

namespace api {
namespace {

bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Eight ASCII digits at p, if they are, appended to value: eight digits at a time.
bool EightDigits(const char* p, uint64_t& value) {
  if constexpr (std::endian::native != std::endian::little) return false;
  uint64_t w;
  std::memcpy(&w, p, 8);
  if ((((w + 0x4646464646464646) | (w - 0x3030303030303030)) & 0x8080808080808080) != 0) {
    return false;
  }
  w = (w & 0x0f0f0f0f0f0f0f0f) * 2561 >> 8;
  w = (w & 0x00ff00ff00ff00ff) * 6553601 >> 16;
  value = value * 100000000 + ((w & 0x0000ffff0000ffff) * 42949672960001 >> 32);
  return true;
}

// Of a reading held and a later one of the same device, whether the later one takes its place.
bool Supersedes(const METERINGS_1_0_98_2_0_255& later, const METERINGS_1_0_98_2_0_255& held) {
  return held.Timestamp <= later.Timestamp;
}

// What a read keeps of the reply. The reader tells its sink, for each element that is an object:
// BeginElement; BeginMeterings for each "meterings" member (a later one replaces an earlier one),
// then Add for each complete entry of it; EndElement with whether the element counts ("modem" a
// number and "meterings" an array) and its device.

// The latest reading per device: of each element only its latest reading is held.
class LatestSink {
 public:
  explicit LatestSink(Meterings& out) : out_(out) {}
  void BeginElement() { found_ = false; }
  void BeginMeterings() { found_ = false; }
  void Add(const METERINGS_1_0_98_2_0_255& reading, double) {
    if (!found_ || Supersedes(reading, best_)) best_ = reading;
    found_ = true;
  }
  void EndElement(bool counts, uint32_t device) {
    if (counts && found_) KeepLatest(out_, device, best_);
  }
  void Finish() {}

 private:
  Meterings& out_;
  bool found_ = false;
  METERINGS_1_0_98_2_0_255 best_;
};

// Every reading, one per device and Timestamp. An element's readings go straight into the
// result, without their device until the element ends ("modem" may come last). Once the reply is
// read, of the readings of one device and Timestamp the first place keeps the last values.
//
// With a request (`asked`), a reading that it did not ask for is left out and counted in `left`:
// one of another time as it comes (kept aside with its kind until the element's device is known),
// and all of an element whose device was not asked for.
class EverySink {
 public:
  explicit EverySink(Readings& out, const Asked* asked = nullptr, Left* left = nullptr)
      : out_(out), asked_(asked), left_(left) {
    if (asked_ != nullptr) {
      ids_.assign(asked_->ids.begin(), asked_->ids.end());
      std::ranges::sort(ids_);
    }
  }
  void BeginElement() {
    start_ = out_.size();
    BeginMeterings();
  }
  void BeginMeterings() {
    out_.resize(start_);
    aside_.clear();
    added_ = 0;
  }
  void Add(const METERINGS_1_0_98_2_0_255& reading, double time) {
    if (asked_ != nullptr) {
      if (added_++ == 0) firstTime_ = time;
      const double whole = std::trunc(time);
      if (whole < 0 || whole > 4294967295.0) {
        aside_.push_back({Unasked::kTimeRange, time});
        return;
      }
      if (reading.Timestamp < asked_->from || reading.Timestamp >= asked_->end) {
        aside_.push_back({Unasked::kOtherDay, time});
        return;
      }
    }
    out_.push_back({.device = 0, .value = reading});
  }
  void EndElement(bool counts, uint32_t device) {
    if (!counts) {
      out_.resize(start_);
      return;
    }
    if (asked_ != nullptr && !std::ranges::binary_search(ids_, device)) {
      if (added_ > 0) Note(Unasked::kOtherDevice, device, firstTime_, added_);
      out_.resize(start_);
      return;
    }
    for (const auto& [kind, time] : aside_) Note(kind, device, time, 1);
    for (size_t i = start_; i < out_.size(); ++i) out_[i].device = device;
  }
  // By a sorted list of (device and Timestamp, place), which takes far less memory than an index
  // built as the readings come.
  void Finish() {
    std::vector<std::pair<uint64_t, size_t>> keys(out_.size());
    for (size_t i = 0; i < out_.size(); ++i) {
      keys[i] = {uint64_t{out_[i].device} << 32 | out_[i].value.Timestamp, i};
    }
    std::ranges::sort(keys);
    std::vector<bool> gone(out_.size(), false);
    bool any = false;
    for (size_t i = 1, first = 0; i < keys.size(); ++i) {
      if (keys[i].first != keys[first].first) {
        first = i;
        continue;
      }
      // The same device and Timestamp again: the first place takes the later values.
      out_[keys[first].second].value = out_[keys[i].second].value;
      gone[keys[i].second] = true;
      any = true;
    }
    if (!any) return;
    size_t kept = 0;
    for (size_t i = 0; i < out_.size(); ++i) {
      if (!gone[i]) out_[kept++] = out_[i];
    }
    out_.resize(kept);
  }

 private:
  void Note(Unasked kind, uint32_t device, double time, int64_t n) {
    LeftOut& l = (*left_)[static_cast<size_t>(kind)];
    if (l.count == 0) l = {.count = 0, .device = device, .time = time};
    l.count += n;
  }

  Readings& out_;
  const Asked* asked_;
  Left* left_;
  std::vector<uint32_t> ids_;                      // those asked for, sorted
  std::vector<std::pair<Unasked, double>> aside_;  // of the element: the kind and the time
  int64_t added_ = 0;                              // complete entries of the element
  double firstTime_ = 0;                           // of the first of them
  size_t start_ = 0;
};

// A strict single-pass reader of the history reply: it checks the whole document against the
// JSON grammar (UTF-8 included) and hands the readings to its sink; any fault anywhere makes the
// whole reply unusable.
class HistoryReader {
 public:
  explicit HistoryReader(std::string_view body)
      : body_(body), p_(body.data()), end_(body.data() + body.size()) {}

  // False when the body is not a valid JSON array; Fault then says what is wrong.
  template <class Sink>
  bool Read(Sink& sink);
  std::string Fault() const;

 private:
  static constexpr int kAllMembers = 0x3f;  // "1.0.0" and "1.8.0" to "1.8.4"

  template <class Sink>
  bool ReadElement(Sink& sink);
  template <class Sink>
  bool ReadMeterings(Sink& sink);
  // The one place that decides what a complete entry is.
  // `time`: "1.0.0" as the reply wrote it.
  bool ReadEntry(METERINGS_1_0_98_2_0_255& reading, bool& complete, double& time);
  bool ReadKey(std::string_view& key);
  bool ReadNumber(double& v);
  bool SkipString(bool& escaped);
  bool SkipUnicodeEscape(uint32_t& cp);
  bool SkipUtf8();
  bool SkipScalar();
  bool SkipValue();

  void SkipWs() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Consume(char c) {
    SkipWs();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Peek(char c) {
    SkipWs();
    return p_ != end_ && *p_ == c;
  }
  // After a member or element, takes "," (true) or the closer (false); ok is false on
  // anything else.
  bool More(char closer, bool& ok) {
    SkipWs();
    ok = p_ != end_ && (*p_ == ',' || *p_ == closer);
    return ok && *p_++ == ',';
  }

  std::string_view body_;
  const char* p_;
  const char* end_;
  std::string key_;      // a key that held escapes, decoded
  std::string nesting_;  // open containers while a value is skipped
};

template <class Sink>
bool HistoryReader::Read(Sink& sink) {
  if (!Consume('[')) return false;
  if (!Consume(']')) {
    bool ok = true;
    do {
      if (!ReadElement(sink)) return false;
    } while (More(']', ok));
    if (!ok) return false;
  }
  SkipWs();
  return p_ == end_;
}

std::string HistoryReader::Fault() const {
  if (body_.empty()) return "reply is empty, not a JSON array";
  // The bytes from `at`, at most `n`, with every byte that is not printable ASCII as '.'.
  const auto shown = [&](size_t at, size_t n) {
    std::string bytes(body_.substr(at, n));
    for (char& c : bytes) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '.';
    }
    return bytes;
  };
  const size_t first = body_.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body_[first] != '[') {
    return "reply is not a JSON array (" + std::to_string(body_.size()) + " bytes), begins \"" +
           shown(0, 64) + "\"";
  }
  // Where the reader stopped: the first byte that the grammar does not allow there.
  constexpr size_t kAround = 32;
  const size_t at = static_cast<size_t>(p_ - body_.data());
  const size_t from = at > kAround ? at - kAround : 0;
  return "reply is not valid JSON (fault at byte " + std::to_string(at) + " of " +
         std::to_string(body_.size()) + "): \"" + shown(from, at - from) + "\" then \"" +
         shown(at, kAround) + "\"";
}

template <class Sink>
bool HistoryReader::ReadElement(Sink& sink) {
  if (!Peek('{')) return SkipValue();  // not an object: skipped
  ++p_;
  sink.BeginElement();
  double modem = 0;
  bool haveModem = false, haveMeterings = false;
  if (!Consume('}')) {
    bool ok = true;
    do {
      std::string_view key;
      if (!ReadKey(key)) return false;
      SkipWs();
      const bool isArray = p_ != end_ && *p_ == '[';
      const bool isNumber = p_ != end_ && (*p_ == '-' || IsDigit(*p_));
      // A later duplicate member replaces an earlier one.
      if (key == "modem") {
        haveModem = isNumber;
        if (!(isNumber ? ReadNumber(modem) : SkipValue())) return false;
      } else if (key == "meterings") {
        haveMeterings = isArray;
        sink.BeginMeterings();
        if (!(isArray ? ReadMeterings(sink) : SkipValue())) return false;
      } else if (!SkipValue()) {
        return false;
      }
    } while (More('}', ok));
    if (!ok) return false;
  }
  sink.EndElement(haveModem && haveMeterings, ToId(modem));
  return true;
}

template <class Sink>
bool HistoryReader::ReadMeterings(Sink& sink) {
  ++p_;  // '['
  if (Consume(']')) return true;
  bool ok = true;
  do {
    if (!Peek('{')) {
      if (!SkipValue()) return false;  // not an object: skipped
      continue;
    }
    METERINGS_1_0_98_2_0_255 reading;
    bool complete = false;
    double time = 0;
    if (!ReadEntry(reading, complete, time)) return false;
    if (complete) sink.Add(reading, time);
  } while (More(']', ok));
  return ok;
}

bool HistoryReader::ReadEntry(METERINGS_1_0_98_2_0_255& reading, bool& complete, double& time) {
  ++p_;  // '{'
  std::array<double, 6> v{};
  int have = 0;
  if (!Consume('}')) {
    bool ok = true;
    do {
      // "1.0.0" is member 0, "1.8.0" to "1.8.4" are members 1 to 5, others are -1.
      std::string_view key;
      SkipWs();
      if (end_ - p_ >= 8 && p_[0] == '"' && p_[1] == '1' && p_[2] == '.' && IsDigit(p_[3]) &&
          p_[4] == '.' && IsDigit(p_[5]) && p_[6] == '"' && p_[7] == ':') {
        key = std::string_view(p_ + 1, 5);  // the usual form, no escapes possible
        p_ += 8;
      } else if (!ReadKey(key)) {
        return false;
      }
      int member = -1;
      if (key.size() == 5 && key[0] == '1' && key[1] == '.' && key[3] == '.') {
        if (key[2] == '0' && key[4] == '0') member = 0;
        if (key[2] == '8' && key[4] >= '0' && key[4] <= '4') member = 1 + (key[4] - '0');
      }
      SkipWs();
      if (member < 0) {
        if (!SkipValue()) return false;
        continue;
      }
      const bool isNumber = p_ != end_ && (*p_ == '-' || IsDigit(*p_));
      if (isNumber) {
        if (!ReadNumber(v[member])) return false;
        have |= 1 << member;
      } else {
        if (!SkipValue()) return false;
        have &= ~(1 << member);  // null or another kind: the entry is not usable
      }
    } while (More('}', ok));
    if (!ok) return false;
  }
  complete = have == kAllMembers;
  if (complete) {
    time = v[0];
    reading = {.Timestamp = ToId(v[0]),
               .Aplus_summ = v[1] / 1000,
               .AplusT1 = v[2] / 1000,
               .AplusT2 = v[3] / 1000,
               .AplusT3 = v[4] / 1000,
               .AplusT4 = v[5] / 1000};
  }
  return true;
}

// A member name and its ":"; key views the raw bytes unless the name holds escapes.
bool HistoryReader::ReadKey(std::string_view& key) {
  SkipWs();
  const char* start = p_ + 1;
  bool escaped = false;
  if (!SkipString(escaped)) return false;
  key = std::string_view(start, p_ - 1 - start);
  if (escaped) {
    key_.clear();
    for (const char* q = start; q < p_ - 1; ++q) {
      if (*q != '\\') {
        key_ += *q;
        continue;
      }
      ++q;
      switch (*q) {
        case 'b':
          key_ += '\b';
          break;
        case 'f':
          key_ += '\f';
          break;
        case 'n':
          key_ += '\n';
          break;
        case 'r':
          key_ += '\r';
          break;
        case 't':
          key_ += '\t';
          break;
        case 'u': {
          // Names that matter here are ASCII; anything else only has to differ from them.
          uint32_t cp = 0;
          std::from_chars(q + 1, q + 5, cp, 16);
          key_ += cp < 0x80 ? static_cast<char>(cp) : '\x80';
          q += 4;
          break;
        }
        default:
          key_ += *q;
      }
    }
    key = key_;
  }
  return Consume(':');
}

bool HistoryReader::SkipString(bool& escaped) {
  if (p_ == end_ || *p_ != '"') return false;
  ++p_;
  for (;;) {
    while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\' &&
           static_cast<unsigned char>(*p_) < 0x80) {
      ++p_;
    }
    if (p_ == end_) return false;
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      if (!SkipUtf8()) return false;
      continue;
    }
    escaped = true;  // '\\'
    if (++p_ == end_) return false;
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        uint32_t cp = 0;
        if (!SkipUnicodeEscape(cp)) return false;
        if (cp >= 0xdc00 && cp <= 0xdfff) return false;  // a lone low surrogate
        if (cp >= 0xd800 && cp <= 0xdbff) {
          uint32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!SkipUnicodeEscape(low) || low < 0xdc00 || low > 0xdfff) return false;
        }
        break;
      }
      default:
        return false;
    }
  }
}

bool HistoryReader::SkipUnicodeEscape(uint32_t& cp) {
  if (end_ - p_ < 4) return false;
  auto [ptr, ec] = std::from_chars(p_, p_ + 4, cp, 16);
  if (ec != std::errc() || ptr != p_ + 4) return false;
  p_ += 4;
  return true;
}

// One UTF-8 sequence of two to four bytes: no overlong forms, no surrogates, at most U+10FFFF.
bool HistoryReader::SkipUtf8() {
  const auto* s = reinterpret_cast<const unsigned char*>(p_);
  const size_t left = end_ - p_;
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (s[0] >= 0xc2 && s[0] <= 0xdf) {
    n = 2;
  } else if (s[0] >= 0xe0 && s[0] <= 0xef) {
    n = 3;
    if (s[0] == 0xe0) lo = 0xa0;
    if (s[0] == 0xed) hi = 0x9f;
  } else if (s[0] >= 0xf0 && s[0] <= 0xf4) {
    n = 4;
    if (s[0] == 0xf0) lo = 0x90;
    if (s[0] == 0xf4) hi = 0x8f;
  } else {
    return false;
  }
  if (left < n || s[1] < lo || s[1] > hi) return false;
  for (size_t i = 2; i < n; ++i) {
    if (s[i] < 0x80 || s[i] > 0xbf) return false;
  }
  p_ += n;
  return true;
}

// A JSON number as a double. When the digits fit 2^53 and the power of ten is exact, one
// multiplication or division gives the correctly rounded value; other numbers go to
// from_chars. A number too large for a double makes the document unusable; one too small
// becomes zero.
bool HistoryReader::ReadNumber(double& v) {
  static constexpr std::array<double, 23> kPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* const start = p_;
  const char* p = p_;
  const char* const end = end_;
  const bool negative = p != end && *p == '-';
  p += negative;
  uint64_t mantissa = 0;
  auto digits = [&] {
    const char* const from = p;
    while (end - p >= 8 && EightDigits(p, mantissa)) p += 8;
    while (p != end && IsDigit(*p)) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
    return static_cast<size_t>(p - from);
  };
  const char* const intStart = p;
  const size_t intLen = digits();
  if (intLen == 0 || (*intStart == '0' && intLen > 1)) return false;
  size_t fracLen = 0;
  if (p != end && *p == '.') {
    ++p;
    fracLen = digits();
    if (fracLen == 0) return false;
  }
  int64_t exp = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool expNegative = p != end && *p == '-';
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return false;
    while (p != end && IsDigit(*p)) {
      exp = std::min<int64_t>(exp * 10 + (*p++ - '0'), 1'000'000);
    }
    if (expNegative) exp = -exp;
  }
  p_ = p;
  const int64_t scale = exp - static_cast<int64_t>(fracLen);  // value = digits * 10^scale
  if (intLen + fracLen <= 19 && mantissa <= (uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    const double m = static_cast<double>(mantissa);
    v = scale < 0 ? m / kPow10[-scale] : m * kPow10[scale];
    if (negative) v = -v;
    return true;
  }
  auto [ptr, ec] = std::from_chars(start, p, v);
  if (ec == std::errc::result_out_of_range) {
    // Too small or too large: where the first non-zero digit stands against the point
    // (intLen) tells which.
    const size_t first = std::string_view(intStart, p - intStart).find_first_of("123456789");
    if (exp + static_cast<int64_t>(intLen) - static_cast<int64_t>(first) > 0) return false;
    v = negative ? -0.0 : 0.0;
    return true;
  }
  return ec == std::errc() && ptr == p;
}

bool HistoryReader::SkipScalar() {
  if (p_ == end_) return false;
  bool escaped = false;
  double v;
  switch (*p_) {
    case '"':
      return SkipString(escaped);
    case 't':
    case 'f':
    case 'n':
      for (std::string_view word : {"true", "false", "null"}) {
        if (static_cast<size_t>(end_ - p_) >= word.size() &&
            std::string_view(p_, word.size()) == word) {
          p_ += word.size();
          return true;
        }
      }
      return false;
    default:
      return ReadNumber(v);
  }
}

// Any value, checked but not kept; nesting is tracked here instead of by recursion.
bool HistoryReader::SkipValue() {
  nesting_.clear();
  for (;;) {
    SkipWs();
    if (p_ == end_) return false;
    const char open = *p_;
    bool closed = false;
    if (open == '{' || open == '[') {
      ++p_;
      const char closer = open == '{' ? '}' : ']';
      if (Consume(closer)) {
        closed = true;
      } else {
        nesting_ += closer;
        std::string_view key;
        if (open == '{' && !ReadKey(key)) return false;
      }
    } else {
      if (!SkipScalar()) return false;
      closed = true;
    }
    if (!closed) continue;
    // The value is done: close what ends here, or go on after a ','.
    for (;;) {
      if (nesting_.empty()) return true;
      bool ok = true;
      if (More(nesting_.back(), ok)) {
        std::string_view key;
        if (nesting_.back() == '}' && !ReadKey(key)) return false;
        break;
      }
      if (!ok) return false;
      nesting_.pop_back();
    }
  }
}

// Reads `body` into `out` through a sink of type Sink; `out` is empty after a fault.
template <class Sink, class Out, class... SinkArgs>
Status Read(std::string_view body, Out& out, SinkArgs... args) {
  out = Out();
  HistoryReader reader(body);
  try {
    Sink sink(out, args...);
    if (reader.Read(sink)) {
      sink.Finish();
      return {};
    }
  } catch (const std::bad_alloc&) {
    out = Out();
    return std::unexpected(
        Error{"reply of " + std::to_string(body.size()) + " bytes is too large to read",
              ErrorKind::kBadReply});
  }
  out = Out();
  return std::unexpected(Error{reader.Fault(), ErrorKind::kBadReply});
}

}  // namespace

void KeepLatest(Meterings& latest, uint32_t device, const METERINGS_1_0_98_2_0_255& reading) {
  auto [it, inserted] = latest.try_emplace(device, reading);
  if (!inserted && Supersedes(reading, it->second)) it->second = reading;
}

Status ReadHistory(std::string_view body, Meterings& latest) {
  return Read<LatestSink>(body, latest);
}

Status ReadHistory(std::string_view body, Readings& every) { return Read<EverySink>(body, every); }

Status ReadHistory(std::string_view body, const Asked& asked, History& out) {
  out.left = {};
  auto read = Read<EverySink>(body, out.readings, &asked, &out.left);
  if (!read) out.left = {};
  return read;
}

void AddLeft(Left& into, const Left& part) {
  for (size_t i = 0; i < into.size(); ++i) {
    if (into[i].count == 0)
      into[i] = part[i];
    else
      into[i].count += part[i].count;
  }
}

}  // namespace api
