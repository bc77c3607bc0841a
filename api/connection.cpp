#include <atomic>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include <vornakell/api/connection.h>
#include <vornakell/api/http.h>

namespace api {
namespace {

using nlohmann::json;

constexpr const char* kMalformedToken = "access token is malformed";
constexpr const char* kMalformedPayload = "access token payload is malformed";
constexpr const char* kClosed = "the connection is closed";

// A token comes in a reply: one that cannot be read makes that reply a bad one.
std::unexpected<Error> BadToken(std::string text) {
  return std::unexpected(Error{std::move(text), ErrorKind::kBadReply});
}

// The error of a connection's step.
std::unexpected<Error> StepFailed(Error e, ErrorStep step) {
  e.step = step;
  return std::unexpected(std::move(e));
}

// Both base64 alphabets are taken: real tokens carry base64url without padding.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

Result<std::string> DecodeBase64(std::string_view in) {
  size_t n = in.size();
  size_t pad = 0;
  while (pad < 2 && n > 0 && in[n - 1] == '=') --n, ++pad;
  if ((pad > 0 && in.size() % 4 != 0) || n % 4 == 1) {
    return BadToken("access token payload is not base64: bad length " + std::to_string(in.size()));
  }
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const int v = Base64Value(in[i]);
    if (v < 0)
      return BadToken("access token payload is not base64: bad byte at " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::chrono::sys_seconds ExpiryOf(const json& exp) {
  if (exp.is_number_unsigned()) {
    const uint64_t v = exp.get<uint64_t>();
    return std::chrono::sys_seconds(std::chrono::seconds(
        static_cast<int64_t>(std::min<uint64_t>(v, std::numeric_limits<int64_t>::max()))));
  }
  if (exp.is_number_integer())
    return std::chrono::sys_seconds(std::chrono::seconds(exp.get<int64_t>()));
  // Beyond +-2^62 seconds the clock has no use; hold the value there.
  const double limit = 0x1p62;
  const double d = std::clamp(std::trunc(exp.get<double>()), -limit, limit);
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(d)));
}

}  // namespace

Result<JWTData> GetJWTData(std::string_view token) {
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return BadToken(kMalformedToken);
  std::string_view piece = token.substr(dot + 1);
  piece = piece.substr(0, piece.find('.'));
  auto bytes = DecodeBase64(piece);
  if (!bytes) return std::unexpected(bytes.error());
  const json j = json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return BadToken(kMalformedPayload);
  const auto exp = j.find("exp");
  const auto keys = j.find("apiKeys");
  if (exp == j.end() || !exp->is_number() || keys == j.end() || !keys->is_array()) {
    return BadToken(kMalformedPayload);
  }
  JWTData data{.expired = ExpiryOf(*exp), .APIKeys = {}};
  for (const json& k : *keys) {
    if (!k.is_string()) return BadToken(kMalformedPayload);
    data.APIKeys.push_back(k.get<std::string>());
  }
  return data;
}

struct Connection::Impl {
  Impl(std::chrono::milliseconds timeout, std::shared_ptr<RetryBudget> retry)
      : client(timeout, std::move(retry)) {}

  // Renews the token set. With `refused`, the generation of the set that a request sent and
  // that was refused: none when that set has been replaced already, and the failure of its
  // renewal when that has failed.
  Status Renew(std::optional<uint64_t> refused);
  // A request with the tokens, renewed once after a 401. With `left`, a repeatable request's last
  // try is the caller's: `left` gets its wait once it is.
  Result<std::string> Send(std::string_view method, std::string_view path,
                           std::string_view contentType, std::string_view body,
                           std::optional<size_t> maxBody, bool repeatable,
                           std::optional<LastTry>* left);

  HttpClient client;
  // Renewals run one at a time under this lock, which is held across the exchange; `mu` is not,
  // so a request that reads the token, or a caller of the read-only views, never waits for the
  // network.
  std::mutex renewal;
  mutable std::mutex mu;  // the connection lock: the fields below
  std::string id;
  APIServer apiServer;
  std::string username;
  ConnState connState = ConnState::kReady;
  Tokens lastTokens;
  JWTData jwtData;
  // Counts the token sets. A request notes the one that it sent, so that after a 401 it can
  // tell whether the set has been replaced since, or its renewal has already failed.
  uint64_t generation = 0;
  std::optional<Error> renewalFailure;  // of the current set
  std::chrono::steady_clock::time_point renewalFailedAt;
  std::chrono::milliseconds renewalPause = kRenewalPause;
  std::string loginDate;  // the login reply's Date header
  std::atomic<size_t> maxReplyBytes{kMaxReplyBytes};
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> NewConnection(std::string path, int32_t port, std::string user,
                                                  std::string password,
                                                  std::chrono::milliseconds timeout,
                                                  const RetryPolicy& retry) {
  return NewConnection(std::move(path), port, std::move(user), std::move(password), timeout,
                       retry.tries > 1 ? std::make_shared<RetryBudget>(retry) : nullptr);
}

Result<std::unique_ptr<Connection>> NewConnection(std::string path, int32_t port, std::string user,
                                                  std::string password,
                                                  std::chrono::milliseconds timeout,
                                                  std::shared_ptr<RetryBudget> retry) {
  auto c = std::make_unique<Connection::Impl>(timeout, std::move(retry));
  c->apiServer = APIServer{.Path = std::move(path), .Port = port};
  // The login of an empty path goes to the public endpoint; so does the rest of the session.
  if (c->apiServer.Path.empty()) c->apiServer.SetDefault();
  c->username = std::move(user);
  auto tokens = Login(c->client, c->apiServer, c->username, password, &c->loginDate);
  if (!tokens) return StepFailed(tokens.error(), ErrorStep::kLogin);
  c->id = tokens->SID;
  c->lastTokens = std::move(*tokens);
  auto data = GetJWTData(c->lastTokens.JWT);
  if (!data) return StepFailed(data.error(), ErrorStep::kLogin);
  c->jwtData = std::move(*data);
  return std::unique_ptr<Connection>(new Connection(std::move(c)));
}

Result<std::string> Connection::Impl::Send(std::string_view method, std::string_view path,
                                           std::string_view contentType, std::string_view body,
                                           std::optional<size_t> maxBody, bool repeatable,
                                           std::optional<LastTry>* left) {
  const size_t limit = maxBody.value_or(maxReplyBytes.load(std::memory_order_relaxed));
  auto send = [&]() -> std::pair<uint64_t, Result<HttpReply>> {
    HttpRequest req{.method = std::string(method),
                    .url = {},
                    .headers = {},
                    .body = body,
                    .maxBody = limit,
                    .repeatable = repeatable};
    std::string token;
    uint64_t tokenSet = 0;
    {
      std::lock_guard lk(mu);
      if (connState == ConnState::kClosed) {
        return {0, std::unexpected(Error{kClosed, ErrorKind::kInvalidInput})};
      }
      token = lastTokens.JWT;
      tokenSet = generation;
      req.url = apiServer.FullPath();
    }
    // Only a path with its own scheme is a whole URL; "http" inside a query value is not.
    if (EqualFold(path.substr(0, 7), "http://") || EqualFold(path.substr(0, 8), "https://")) {
      req.url = path;
    } else {
      req.url += path;
    }
    req.headers = {{"authorization", "bearer " + token},
                   {"Content-Type", std::string(contentType)}};
    if (left == nullptr) return {tokenSet, client.Do(req)};
    AllButLast<HttpReply> tried = client.Do(req, kLeaveLastTry);
    *left = tried.lastTry;
    return {tokenSet, std::move(tried.result)};
  };

  auto [sent, reply] = send();
  if (!reply) return StepFailed(reply.error(), ErrorStep::kRequest);
  if (reply->status == 401) {
    if (auto st = Renew(sent); !st) return std::unexpected(st.error());
    reply = send().second;
    if (!reply) return StepFailed(reply.error(), ErrorStep::kRequest);
  }
  if (reply->status != 200) return StepFailed(StatusError(*reply), ErrorStep::kRequest);
  return std::move(reply->body);
}

Result<std::string> Connection::Request(std::string_view method, std::string_view path,
                                        std::string_view contentType, std::string_view body,
                                        std::optional<size_t> maxBody, Tries tries) {
  return impl_->Send(method, path, contentType, body, maxBody,
                     method == "GET" && tries != Tries::kOnce, nullptr);
}

Result<std::string> Connection::GETRequest(std::string_view path, std::optional<size_t> maxBody,
                                           Tries tries) {
  return Request("GET", path, "application/json", {}, maxBody, tries);
}

AllButLast<std::string> Connection::GETRequest(std::string_view path, std::optional<size_t> maxBody,
                                               LeaveLastTry) {
  AllButLast<std::string> out{.result = Fail(""), .lastTry = std::nullopt};
  out.result = impl_->Send("GET", path, "application/json", {}, maxBody, true, &out.lastTry);
  return out;
}

void Connection::SetMaxReplyBytes(size_t limit) {
  impl_->maxReplyBytes.store(limit, std::memory_order_relaxed);
}

size_t Connection::MaxReplyBytes() const {
  return impl_->maxReplyBytes.load(std::memory_order_relaxed);
}

void Connection::SetRenewalPause(std::chrono::milliseconds pause) {
  std::lock_guard lk(impl_->mu);
  impl_->renewalPause = pause;
}

Status Connection::Impl::Renew(std::optional<uint64_t> refused) {
  // Renewals run one at a time; a token set that another thread has replaced already needs no
  // renewal of its own. Nor does one whose renewal has failed within the renewal pause: every
  // request refused with it takes that failure at once, instead of trying again in turn. The
  // token set changes only here, so it stays as read below until this renewal ends.
  std::lock_guard turn(renewal);
  APIServer server;
  Tokens tokens;
  {
    std::lock_guard lk(mu);
    if (refused && generation != *refused) return {};
    if (refused && renewalFailure &&
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                              renewalFailedAt) < renewalPause) {
      return std::unexpected(*renewalFailure);
    }
    server = apiServer;
    tokens = lastTokens;
  }
  auto renewed = api::Refresh(client, std::move(server), std::move(tokens));
  std::lock_guard lk(mu);
  if (!renewed) {
    renewed.error().step = ErrorStep::kRenewal;
    renewalFailure = renewed.error();
    renewalFailedAt = std::chrono::steady_clock::now();
    return std::unexpected(renewed.error());
  }
  lastTokens = std::move(*renewed);
  ++generation;
  renewalFailure.reset();
  auto data = GetJWTData(lastTokens.JWT);
  if (!data) return StepFailed(data.error(), ErrorStep::kRenewal);
  jwtData = std::move(*data);
  return {};
}

Status Connection::Refresh() { return impl_->Renew(std::nullopt); }

Status Connection::Close() {
  APIServer server;
  Tokens tokens;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->connState == ConnState::kClosed) return {};
    impl_->connState = ConnState::kClosed;
    server = impl_->apiServer;
    tokens = impl_->lastTokens;
  }
  auto st = Logout(impl_->client, std::move(server), std::move(tokens));
  if (!st) return StepFailed(st.error(), ErrorStep::kLogout);
  return {};
}

std::string Connection::Id() const {
  std::lock_guard lk(impl_->mu);
  return impl_->id;
}

Tokens Connection::LastTokens() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lastTokens;
}

JWTData Connection::JwtData() const {
  std::lock_guard lk(impl_->mu);
  return impl_->jwtData;
}

std::string Connection::LoginDate() const {
  std::lock_guard lk(impl_->mu);
  return impl_->loginDate;
}

ConnState Connection::State() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connState;
}

uint64_t Connection::Retries() const { return impl_->client.Retries(); }

}  // namespace api
