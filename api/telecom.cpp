#include <algorithm>
#include <nlohmann/json.hpp>

#include <vornakell/api/numbers.h>
#include <vornakell/api/telecom.h>

namespace api {
namespace {

constexpr const char* kLimitError = "device list limit must be -1 or a multiple of 32";
constexpr const char* kNoListError = "the device list reply holds no device id list";

void AppendEscaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// A point in time as a bound of a filter: its Unix seconds, or -1 (not set: no bound) when they
// do not fit the field's 32 bits, past 2038-01-19 03:14:07 UTC. A bound held at that second
// would leave out every device heard since; without it the list reaches up to the present.
int32_t Bound(std::chrono::system_clock::time_point t) {
  const int64_t s = UnixSeconds(t);
  return s > INT32_MAX ? -1 : static_cast<int32_t>(std::max<int64_t>(s, -1));
}

// Reads the ids of a list reply in one pass, without a document tree: for a list of
// 100 000 devices the tree would cost several megabytes for a moment. The whole document
// is still checked, and of repeated "x_ids" members the last one counts.
class DeviceListReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // True when the document is an object whose "x_ids" is an array of numbers.
  bool Good() const { return object_ && state_ == State::kDone; }
  std::vector<uint32_t>& Ids() { return ids_; }

  bool null() override { return Value(Kind::kOther); }
  bool boolean(bool) override { return Value(Kind::kOther); }
  bool number_integer(number_integer_t v) override { return Value(Kind::kNumber, double(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Value(Kind::kNumber, double(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Value(Kind::kNumber, v); }
  bool string(string_t&) override { return Value(Kind::kOther); }
  bool binary(binary_t&) override { return Value(Kind::kOther); }
  bool start_object(std::size_t) override { return Open(Kind::kObject); }
  bool start_array(std::size_t) override { return Open(Kind::kArray); }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool end_array() override {
    if (--depth_ == 1 && state_ == State::kReading) state_ = State::kDone;
    return true;
  }
  bool key(string_t& key) override {
    if (depth_ == 1) atIds_ = key == "x_ids";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Kind { kNumber, kArray, kObject, kOther };
  enum class State { kAbsent, kReading, kDone, kBad };

  // Every value as it starts, containers before their contents; always true.
  bool Value(Kind kind, double v = 0) {
    if (depth_ == 0) {
      object_ = kind == Kind::kObject;
    } else if (depth_ == 1 && atIds_) {
      ids_.clear();
      state_ = kind == Kind::kArray ? State::kReading : State::kBad;
    } else if (depth_ == 2 && state_ == State::kReading) {
      if (kind != Kind::kNumber) state_ = State::kBad;
      ids_.push_back(ToId(v));
    }
    return true;
  }
  bool Open(Kind kind) {
    Value(kind);
    ++depth_;
    return true;
  }

  int depth_ = 0;
  bool object_ = false;
  bool atIds_ = false;  // the next value at depth 1 is that of "x_ids"
  State state_ = State::kAbsent;
  std::vector<uint32_t> ids_;
};

}  // namespace

void TelecomDeviceFilter::SetDefault() {
  Ul_lasttime_from = -1;
  Ul_lasttime_to = -1;
  Freq_plan = -1;
  Limit = -1;
  Offset = -1;
}

Result<std::string> TelecomDevicePath(TelecomDeviceGetMode mode,
                                      const TelecomDeviceFilter& filter) {
  std::string path = "telecom/api/device?";
  switch (mode) {
    case TelecomDeviceGetMode::kNoList:
      path += "list=false";
      break;
    case TelecomDeviceGetMode::kList:
      path += "list=true";
      break;
    case TelecomDeviceGetMode::kTotal:
      path += "total=true";
      break;
    default:  // kNone, or a value of no name
      break;
  }
  if (!filter.Dev_ids.empty()) {
    path += "&dev_ids=";
    for (size_t i = 0; i < filter.Dev_ids.size(); ++i) {
      if (i > 0) path += ',';
      path += std::to_string(filter.Dev_ids[i]);
    }
  }
  for (const auto& [name, value] :
       {std::pair{"&type=", &filter.Hw_type}, std::pair{"&protocol=", &filter.Protocol},
        std::pair{"&ul_phy=", &filter.Ul_phy}, std::pair{"&dl_phy=", &filter.Dl_phy}}) {
    if (value->empty()) continue;
    path += name;
    AppendEscaped(path, *value);
  }
  for (const auto& [name, value] : {std::pair{"&ul_lasttime_from=", filter.Ul_lasttime_from},
                                    std::pair{"&ul_lasttime_to=", filter.Ul_lasttime_to},
                                    std::pair{"&freq_plan=", filter.Freq_plan}}) {
    if (value < 0) continue;
    path += name;
    path += std::to_string(value);
  }
  if (filter.Limit != -1) {
    if (filter.Limit % 32 != 0) return Fail(kLimitError);
    path += "&limit=" + std::to_string(filter.Limit);
  }
  if (filter.Offset != -1) path += "&offset=" + std::to_string(filter.Offset);
  return path;
}

Result<std::vector<uint32_t>> ParseDeviceList(std::string_view body) {
  DeviceListReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(body, &reader);
  } catch (const std::exception&) {
    parsed = false;  // out of memory
  }
  if (!parsed || !reader.Good()) return std::unexpected(Error{kNoListError, ErrorKind::kBadReply});
  return std::move(reader.Ids());
}

Result<std::string> TelecomDeviceReq(Connection& conn, TelecomDeviceGetMode mode,
                                     const TelecomDeviceFilter& filter) {
  auto path = TelecomDevicePath(mode, filter);
  if (!path) return std::unexpected(path.error());
  return conn.GETRequest(*path, kMaxDeviceListBytes);
}

Result<std::vector<uint32_t>> TelecomDeviceFullList(Connection& conn,
                                                    const TelecomDeviceFilter* filter) {
  TelecomDeviceFilter fallback;
  if (filter == nullptr) {
    fallback.SetDefault();
    fallback.Limit = 0;
    filter = &fallback;
  }
  auto body = TelecomDeviceReq(conn, TelecomDeviceGetMode::kList, *filter);
  if (!body) return std::unexpected(body.error());
  auto ids = ParseDeviceList(*body);
  if (!ids) ids.error().step = ErrorStep::kRequest;
  return ids;
}

Result<std::vector<uint32_t>> TelecomDeviceOnlineList(Connection& conn,
                                                      std::chrono::system_clock::time_point from,
                                                      std::chrono::system_clock::time_point to) {
  TelecomDeviceFilter filter;
  filter.SetDefault();
  filter.Ul_lasttime_from = Bound(from);
  filter.Ul_lasttime_to = Bound(to);
  filter.Limit = 0;
  return TelecomDeviceFullList(conn, &filter);
}

}  // namespace api
