/*
 * Answers the platform's API over HTTP or HTTPS on loopback and measures how its clients behave. A
 * request enters through Handle, where Record logs it and picks a fault, the waits pass, and the
 * matching method builds a body. Reply then hands that body to a provider that the library runs
 * later, and its bytes go out through Send and Pace. Worker threads share the state in Impl: one
 * lock guards tokens, counts and the log, another the time at which the shared link is free, and
 * the two are never held together. Start and Stop take no lock, so they must not overlap.
 */
#include "sim/sim.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <thread>
#include <unordered_map>

#include "sim/gzip.h"
#include "sim/text.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kDay = 86400;
constexpr int64_t kMaxDays = 400;        // longer history requests are refused
// Bounding both ends keeps their difference within 2^41, so History can subtract them without
// overflow.
constexpr int64_t kMaxTime = 1LL << 40;  // and so are times further from 1970
constexpr const char* kJson = "application/json";
constexpr const char* kUnauthorized = R"({"error":"Unauthorized"})";
constexpr const char* kBadRequest = R"({"error":"Bad Request"})";

// "12,34,5" -> {12, 34, 5}; "" -> {}.
std::optional<std::vector<uint32_t>> ParseIdList(std::string_view text) {
  // Each round takes the text up to the next comma, or all of it when there is none. A trailing
  // comma is accepted: "12," leaves an empty rest and gives {12}. One entry that does not parse
  // refuses the whole list.
  std::vector<uint32_t> ids;
  while (!text.empty()) {
    size_t comma = text.find(',');
    uint32_t id = 0;
    if (!ParseNumber(text.substr(0, comma), id)) return std::nullopt;
    ids.push_back(id);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

// Gives 16 digits with leading zeros, so ids have a fixed length: 255 becomes "00000000000000ff".
// A 64-bit value needs at most 16 hex digits, so the conversion cannot run out of room.
std::string Hex(uint64_t value) {
  char buf[17];
  auto [end, ec] = std::to_chars(buf, buf + 16, value, 16);
  std::string s(buf, end);
  return std::string(16 - s.size(), '0') + s;
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// httplib hands each accepted connection to the task queue as one task.
class CountingQueue : public httplib::TaskQueue {
 public:
  // Keeps a reference to the counter, which must outlive the queue; it lives in Impl, beside the
  // server.
  CountingQueue(size_t threads, std::atomic<int64_t>& accepted)
      : pool_(threads), accepted_(accepted) {}
  void enqueue(std::function<void()> fn) override {
    // Counted before a worker is free, so connections still waiting in the queue are included.
    ++accepted_;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<int64_t>& accepted_;
};

// httplib's workers wait out the keep-alive timeout on idle connections without
// looking at the server's state, so a stop shuts down the sockets that the server
// accepted on `port` (local port `port`, with a peer) to end those waits at once.
void ShutdownAccepted(int port) {
  // Walks the process's own descriptors through Linux's /proc. The error code overloads end the
  // walk on failure instead of throwing.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    int fd = -1;
    if (!ParseNumber(it->path().filename().string(), fd)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    // Fails for descriptors that are not sockets, such as files and pipes, which are skipped.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) continue;
    int localPort =
        local.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
        : local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                      : -1;
    // A client in the same process has this port at its far end, not its own, so its socket is
    // left alone.
    if (localPort != port) continue;
    // The listening socket has the same local port but no peer, so it is skipped here.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
    // Shut down but not closed: the library still owns the descriptor, and closing it here could
    // let its number be reused under a worker.
    shutdown(fd, SHUT_RDWR);
  }
}

// What the server remembers of an access token. Without `expires` it has no end by time; `used`
// counts the requests it has authorized; `session` lets a logout find it.
struct TokenState {
  std::optional<Clock::time_point> expires;
  int64_t used = 0;
  std::string session;
};

// Made at login and copied to each new refresh token, so a renewal answers with the same id and
// sc.
struct Session {
  std::string id;
  std::string sc;
};

}  // namespace

struct Simulator::Impl {
  // Members are initialized in the order of their declaration, so cfg must stay ahead of the
  // members computed from it. The median of a lognormal distribution is exp(m), hence the
  // logarithm: a median of 200 ms gives m = 5.3. The lower bounds avoid log(0) and a sigma of 0,
  // which the distribution does not allow.
  explicit Impl(Config c)
      : cfg(std::move(c)),
        ids(DeviceIds(cfg)),
        seed(std::random_device()()),
        answerRandom(cfg.answerSeed),
        answerTime(std::log(std::max(cfg.answerMedianMs, 1e-9)), std::max(cfg.answerSigma, 1e-12)) {
    faultCounts.assign(cfg.faults.size(), 0);
  }

  // Only `faults` changes after construction, under mu; the other fields are read without a lock.
  Config cfg;
  const std::vector<uint32_t> ids;
  const uint64_t seed;
  // Null while stopped; Start and Stop use this to tell whether there is work to do.
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  // Set by the listener thread when it has finished listening; Start and Stop poll it.
  std::atomic<bool> listenerDone{false};
  std::atomic<int64_t> accepted{0};
  int port = -1;

  mutable std::mutex mu;  // guards everything below
  uint64_t serial = 0;
  std::unordered_map<std::string, TokenState> tokens;  // by access token
  std::unordered_map<std::string, Session> refresh;    // by rt
  std::vector<int64_t> faultCounts;                    // requests selected per fault
  // The tries of one history batch, from which Record measures how long the client waited between
  // them.
  struct BatchTries {
    int64_t tries = 0;
    std::optional<Clock::time_point> answered;  // the end of the latest try's answer
    std::optional<double> askedMs;              // the wait that its Retry-After asked for
  };
  std::unordered_map<uint64_t, BatchTries> batchTries;  // by RequestKey
  sim::Counters counters;
  std::deque<LoggedRequest> log;
  std::mt19937_64 answerRandom;
  std::lognormal_distribution<double> answerTime;  // milliseconds

  std::mutex linkMu;
  Clock::time_point linkFree;  // when the shared link has sent what it was given

  // Call with mu held, since it advances `serial`. The prefix and 16 hex digits make the id, so
  // "rt" gives 18 characters.
  std::string NewId(std::string_view prefix) {
    return std::string(prefix) + Hex(Mix(seed ^ ++serial));
  }

  void Handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> Record(const httplib::Request& req, double& waitMs);
  void Reply(const httplib::Request& req, httplib::Response& res, int status, std::string body,
             BodyMode mode);
  bool Send(httplib::DataSink& sink, std::string_view bytes);
  void Pace(size_t bytes);
  void Auth(const httplib::Request& req, httplib::Response& res, BodyMode mode);
  std::pair<int, std::string> Authenticate(const httplib::Request& req, httplib::Response& res);
  // Call with mu held; it stores into both token maps and must not lock again.
  std::string IssueTokens(const Session& session);
  bool Authorized(const httplib::Request& req);
  void DeviceList(const httplib::Request& req, httplib::Response& res, BodyMode mode);
  void History(const httplib::Request& req, httplib::Response& res, BodyMode mode);
};

namespace {

// The first modem id of a history request.
std::optional<uint32_t> FirstModem(const httplib::Request& req) {
  // "10513,10514" gives 10513; a list whose first entry does not parse gives none.
  std::string modems = req.get_param_value("modem");
  uint32_t first = 0;
  if (!ParseNumber(std::string_view(modems).substr(0, modems.find(',')), first)) {
    return std::nullopt;
  }
  return first;
}

// Tells history requests apart by the devices that they name: a retry names the same ones.
uint64_t RequestKey(const httplib::Request& req) {
  // Hashes the text as sent: "1,2" and "2,1" are different batches, while the time interval plays
  // no part.
  return std::hash<std::string>{}(req.get_param_value("modem"));
}

// Whether a history request names `device` among its modem ids.
bool Names(const httplib::Request& req, uint32_t device) {
  // A list that does not parse names no device.
  const auto modems = ParseIdList(req.get_param_value("modem"));
  return modems && std::ranges::find(*modems, device) != modems->end();
}

// Whether the fault's share of requests holds those whose first modem id is `first`.
bool InShare(const Fault& f, uint64_t seed, uint32_t first) {
  // Dropping 11 of 64 bits leaves 53, which a double holds exactly, and scaling by 2^-53 gives a
  // draw in [0, 1). With share and offset both 0.05, a draw of 0.07 is taken and one of 0.10 is
  // not. The same first id always draws the same number for a given seed, so a retry is selected
  // again.
  const double draw = static_cast<double>(Mix(seed ^ Mix(first)) >> 11) * 0x1p-53;
  return draw >= f.offset && draw < f.offset + f.share;
}

}  // namespace

// Counts and logs the request, draws its answer time, and gives the fault that answers it,
// if any.
std::optional<Fault> Simulator::Impl::Record(const httplib::Request& req, double& waitMs) {
  // The entry is built before the lock is taken, which keeps the lock short.
  LoggedRequest entry{req.method, req.target, {}, req.body};
  for (const auto& [k, v] : req.headers) entry.headers.emplace_back(Lower(k), v);

  const bool history = req.path == kHistoryPath;
  const std::optional<uint32_t> first = history ? FirstModem(req) : std::nullopt;
  std::lock_guard lock(mu);
  ++counters.requests[req.path];
  bool firstTry = false;
  if (history) {
    BatchTries& b = batchTries[RequestKey(req)];
    firstTry = ++b.tries == 1;
    // From the second try on, the time since the previous answer is the client's wait. A negative
    // counter means that nothing has been measured yet.
    if (b.answered) {
      const double ms =
          std::chrono::duration<double, std::milli>(Clock::now() - *b.answered).count();
      if (counters.shortestRetryWaitMs < 0 || ms < counters.shortestRetryWaitMs) {
        counters.shortestRetryWaitMs = ms;
      }
      if (b.askedMs) {
        double& margin = counters.shortestRetryAfterMarginMs;
        if (margin < 0 || ms - *b.askedMs < margin) margin = ms - *b.askedMs;
      }
    }
  }
  waitMs = 0;
  if (cfg.answerMedianMs > 0 && req.path == kHistoryPath) {
    // Drawn under the lock, because the generator is shared. The seed fixes the sequence of waits,
    // while the order of arrival decides which request gets which.
    waitMs = answerTime(answerRandom);
    counters.answerMs.push_back(waitMs);
  }
  if (cfg.logCapacity > 0) {
    if (log.size() == cfg.logCapacity) log.pop_front();
    log.push_back(std::move(entry));
  }
  std::optional<Fault> chosen;
  // The loop goes on after a fault is chosen, so that the later faults still count the requests
  // they select. The first applicable fault in the list wins.
  for (size_t i = 0; i < cfg.faults.size(); ++i) {
    const Fault& f = cfg.faults[i];
    if (f.path != req.path) continue;
    if (f.device && !(history && Names(req, *f.device))) continue;
    if (f.firstTry && !firstTry) continue;
    if (f.share > 0 && !(first && InShare(f, cfg.faultSeed, *first))) continue;
    // Counted only after the filters above, so nth and after refer to selected requests. With
    // after=10 the counts 1 to 10 pass and the 11th takes the fault; with nth=2 only the second
    // does.
    ++faultCounts[i];
    if (!chosen && (f.nth == 0 || f.nth == faultCounts[i]) && faultCounts[i] > f.after) {
      // Copied, since SetFaults may replace the list once the lock is released.
      chosen = f;
    }
  }
  return chosen;
}

void Simulator::Impl::Reply(const httplib::Request& req, httplib::Response& res, int status,
                            std::string body, BodyMode mode) {
  res.status = status;
  // Injected 401 answers count too. Callers must not hold mu, which is taken here.
  if (status == 401) {
    std::lock_guard lock(mu);
    ++counters.unauthorized;
  }
  if (mode == BodyMode::kEmpty) body = "[]";
  // An empty body cannot lose a byte, so it becomes a lone brace, which is not valid JSON either.
  if (mode == BodyMode::kMalformed) {
    if (body.empty()) {
      body = "{";
    } else {
      body.pop_back();
    }
  }
  if (body.empty()) return;
  // The providers run after the handler has returned, so they share ownership of the body.
  auto data = std::make_shared<const std::string>(std::move(body));
  if (mode == BodyMode::kBadGzip) res.set_header("Content-Encoding", "gzip");
  // Truncated and dropped replies need a declared length, and a kBadGzip body must stay
  // uncompressed, so these three skip compression even for a client that accepts it.
  if (cfg.gzip && mode != BodyMode::kTruncated && mode != BodyMode::kDropped &&
      mode != BodyMode::kBadGzip &&
      req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
    // Compressed while it goes out, as a platform's web server does, at the level that is
    // such a server's default (1): chunked, since the length is known only at the end. The
    // charset keeps the HTTP library from compressing the reply once more.
    res.set_header("Content-Encoding", "gzip");
    struct Stream {
      GzipWriter gzip{1};
      size_t fed = 0;  // bytes of the reply given to the compressor
    };
    // Shared because the library stores the provider as a copyable function, and a GzipWriter
    // cannot be copied.
    auto stream = std::make_shared<Stream>();
    res.set_chunked_content_provider(
        "application/json; charset=utf-8", [this, data, stream](size_t, httplib::DataSink& sink) {
          // The library calls the provider until done. A body of 150000 bytes goes in as 65536,
          // 65536 and 18928, the last of which ends the gzip stream, and a fourth call finishes
          // the reply.
          if (stream->fed == data->size()) {
            sink.done();
            return true;
          }
          const size_t n = std::min<size_t>(data->size() - stream->fed, 65536);
          const std::string_view piece = std::string_view(*data).substr(stream->fed, n);
          stream->fed += n;
          // The compressor may hold bytes back and give an empty string; Send then writes nothing
          // and still reports success, so the stream goes on.
          return Send(sink, stream->gzip.Write(piece, stream->fed == data->size()));
        });
    return;
  }
  // A provider with a known length: Content-Length, never chunked.
  size_t sent = mode == BodyMode::kTruncated ? data->size() / 2
                : mode == BodyMode::kDropped ? 0
                                             : data->size();
  // The full size is declared whatever is sent. A truncated body of 1001 bytes sends 500, and the
  // next call, at offset 500, returns false, on which the library gives up the connection.
  res.set_content_provider(
      data->size(), kJson, [this, data, sent](size_t offset, size_t, httplib::DataSink& sink) {
        // Past `sent` (truncated and dropped replies only) the connection is dropped.
        return offset < sent && Send(sink, std::string_view(*data).substr(offset, sent - offset));
      });
}

// Writes `bytes` in pieces of 16 KiB, each when the shared link has room for it, and counts
// them.
bool Simulator::Impl::Send(httplib::DataSink& sink, std::string_view bytes) {
  while (!bytes.empty()) {
    // Small pieces let concurrent replies take turns on a limited link; without a limit the whole
    // goes out at once.
    const size_t n =
        cfg.linkBytesPerSecond > 0 ? std::min<size_t>(bytes.size(), 16384) : bytes.size();
    Pace(n);
    // A failed write ends the reply, and its piece is not counted.
    if (!sink.write(bytes.data(), n)) return false;
    bytes.remove_prefix(n);
    std::lock_guard lock(mu);
    counters.wireBytes += static_cast<int64_t>(n);
  }
  return true;
}

// Waits until the shared link has sent `bytes` more, after all that it was given before.
void Simulator::Impl::Pace(size_t bytes) {
  if (cfg.linkBytesPerSecond <= 0) return;
  Clock::time_point until;
  {
    std::lock_guard lock(linkMu);
    // Starting no earlier than now means that idle time is not saved up for a later burst. At
    // 1000000 bytes a second a piece of 16384 takes 16.384 ms, so two pieces arriving together on
    // an idle link end after 16.384 and 32.768 ms.
    until = std::max(linkFree, Clock::now()) +
            std::chrono::nanoseconds(static_cast<int64_t>(bytes) * 1'000'000'000 /
                                     cfg.linkBytesPerSecond);
    linkFree = until;
  }
  // Sleeps outside the lock, so that other replies can reserve their turns meanwhile.
  std::this_thread::sleep_until(until);
}

void Simulator::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  double waitMs = 0;
  std::optional<Fault> fault = Record(req, waitMs);
  BodyMode mode = fault ? fault->body : BodyMode::kNormal;
  // This wait and the fault's delay hold the worker thread, so slow answers use up cfg.threads.
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(waitMs));
  if (fault && fault->delayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
  }
  // Called without a lock, after the waits and before the answer is built; 0 stands for a first id
  // that does not parse.
  if (req.path == kHistoryPath && cfg.beforeHistory) cfg.beforeHistory(FirstModem(req).value_or(0));
  // An injected status comes before routing and authorization, so it spends none of the token's
  // requests.
  if (fault && fault->status != 0) {
    if (!fault->retryAfter.empty()) {
      res.set_header("Retry-After", fault->retryAfter);
      // Only a number of seconds enters the statistics: "2" counts as 2000 ms. Another form is
      // sent as it stands.
      if (double seconds = 0; ParseNumber(fault->retryAfter, seconds)) {
        std::lock_guard lock(mu);
        counters.retryAfterAskedMs += seconds * 1000;
        if (req.path == kHistoryPath) batchTries[RequestKey(req)].askedMs = seconds * 1000;
      }
    }
    Reply(req, res, fault->status, R"({"error":"injected fault"})", mode);
  } else if (req.path == kAuthPath && req.method == "POST") {
    Auth(req, res, mode);
  } else if ((req.path == kDevicePath || req.path == kHistoryPath) && req.method == "GET") {
    // Spends one request of the token even if the parameters are refused afterwards.
    if (!Authorized(req)) {
      Reply(req, res, 401, kUnauthorized, mode);
    } else if (req.path == kDevicePath) {
      DeviceList(req, res, mode);
    } else {
      History(req, res, mode);
    }
  } else {
    Reply(req, res, 404, R"({"error":"Not Found"})", mode);
  }
  if (req.path == kHistoryPath) {
    std::lock_guard lock(mu);
    BatchTries& b = batchTries[RequestKey(req)];
    b.answered = Clock::now();
    // An answer that asks for no wait clears the one that an earlier try left behind.
    if (!(fault && !fault->retryAfter.empty())) b.askedMs.reset();
  }
}

std::string Simulator::Impl::IssueTokens(const Session& session) {
  auto now = std::chrono::system_clock::now();
  // With tokenSeconds 0 the payload states a day, while `expires` stays empty and Authorized
  // applies no time limit.
  int64_t lifetime = cfg.tokenSeconds > 0 ? cfg.tokenSeconds : kDay;
  int64_t exp = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() + lifetime;
  // The fresh signature keeps tokens apart that are issued in the same second with equal payloads;
  // they are keys of the map.
  std::string jwt = MakeToken(exp, cfg.apiKeys, cfg.paddedTokens, NewId("sig"));
  std::string rt = NewId("rt");
  TokenState& state = tokens[jwt];
  state.session = session.id;
  if (cfg.tokenSeconds > 0) state.expires = Clock::now() + std::chrono::seconds(cfg.tokenSeconds);
  refresh[rt] = session;
  nlohmann::ordered_json reply = {
      {"KELVRA_JWT", jwt}, {"rt", rt}, {"sc", session.sc}, {"sessid", session.id}};
  return reply.dump();
}

void Simulator::Impl::Auth(const httplib::Request& req, httplib::Response& res, BodyMode mode) {
  // Authenticate releases mu on return; Reply locks it again for a 401.
  auto [status, body] = Authenticate(req, res);
  Reply(req, res, status, std::move(body), mode);
}

// Login, renewal or logout: the status and body of the reply.
std::pair<int, std::string> Simulator::Impl::Authenticate(const httplib::Request& req,
                                                          httplib::Response& res) {
  // Parsing without exceptions gives a discarded value on bad JSON, which is no object and so is
  // answered with 400.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object()) return {400, kBadRequest};
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::lock_guard lock(mu);
  if (body.contains("login")) {
    // A missing or non-string field compares unequal to any string, so it counts as a failed
    // login.
    if (text("login") != cfg.login || text("password") != cfg.password) {
      ++counters.failedLogins;
      return {401, kUnauthorized};
    }
    ++counters.logins;
    Session session{NewId("sess"), NewId("sc")};
    res.set_header("Set-Cookie", "KELVRA_SESSION=" + session.id + "; Path=/; HttpOnly");
    // The platform's clock, which a client may check its own against.
    const std::time_t now = std::time(nullptr) + cfg.clockOffset;
    std::tm utc{};
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&now, &utc));
    res.set_header("Date", date);
    return {200, IssueTokens(session)};
  }
  auto known = refresh.find(text("rt").value_or(""));
  if (known == refresh.end()) return {401, kUnauthorized};
  // Copied before the erase, which destroys the stored session.
  Session session = known->second;
  refresh.erase(known);  // a refresh token serves once
  if (text("sc") == "destroy") {
    ++counters.logouts;
    // Ends all tokens of the session, including those from earlier renewals; a renewal itself
    // leaves older access tokens alive.
    std::erase_if(tokens, [&](const auto& t) { return t.second.session == session.id; });
    std::erase_if(refresh, [&](const auto& r) { return r.second.id == session.id; });
    return {200, "{}"};
  }
  ++counters.renewals;
  return {200, IssueTokens(session)};
}

bool Simulator::Impl::Authorized(const httplib::Request& req) {
  std::string value = req.get_header_value("authorization");
  // The scheme is matched in any case, the token after it exactly.
  if (value.size() < 7 || Lower(value.substr(0, 7)) != "bearer ") return false;
  std::lock_guard lock(mu);
  auto it = tokens.find(value.substr(7));
  if (it == tokens.end()) return false;
  TokenState& t = it->second;
  bool expired = t.expires && Clock::now() >= *t.expires;
  // With tokenRequests 3, requests find 0, 1 and 2 and pass; the fourth finds 3, and the token is
  // removed.
  bool usedUp = cfg.tokenRequests > 0 && t.used >= cfg.tokenRequests;
  if (expired || usedUp) {
    tokens.erase(it);
    return false;
  }
  ++t.used;
  return true;
}

void Simulator::Impl::DeviceList(const httplib::Request& req, httplib::Response& res,
                                 BodyMode mode) {
  std::span<const uint32_t> list = ids;
  int64_t offset = 0, limit = 0;
  // A value that does not parse becomes -1, which the range check below refuses.
  if (req.has_param("offset") && !ParseNumber(req.get_param_value("offset"), offset)) offset = -1;
  if (req.has_param("limit") && !ParseNumber(req.get_param_value("limit"), limit)) limit = -1;
  if (offset < 0 || limit < 0 || limit % 32 != 0) {
    Reply(req, res, 400, kBadRequest, mode);
    return;
  }
  // Clamped, since a span must not be cut past its end. With 1000 ids, offset 990 and limit 32
  // give the last 10, and offset 2000 gives an empty list. A limit of 0 means no limit.
  list = list.subspan(std::min<size_t>(offset, list.size()));
  if (limit > 0) list = list.first(std::min<size_t>(limit, list.size()));

  std::string out;
  if (req.get_param_value("total") == "true") {
    out = R"({"total":)";
    // The total counts all ids, whatever offset and limit say.
    AppendNumber(out, ids.size());
    out += '}';
  } else {
    // "list=false" answers device records; "list=true" (and no mode) the bare ids.
    bool records = req.get_param_value("list") == "false";
    out = records ? R"({"devices":[)" : R"({"x_ids":[)";
    // Enough for the longest ids: 10 digits and a comma take 11 bytes, and a record with its comma
    // 22.
    out.reserve(out.size() + list.size() * (records ? 24 : 11) + 2);
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      if (records) out += R"({"dev_id":)";
      AppendNumber(out, list[i]);
      if (records) out += '}';
    }
    out += "]}";
  }
  Reply(req, res, 200, std::move(out), mode);
}

void Simulator::Impl::History(const httplib::Request& req, httplib::Response& res, BodyMode mode) {
  int64_t from = 0, to = 0;
  auto modems = ParseIdList(req.get_param_value("modem"));
  // The bounds are tested before the subtraction. An interval of 34559999 seconds passes and one
  // of 34560000 is refused; an empty modem list is accepted.
  if (!modems || !ParseNumber(req.get_param_value("timefrom"), from) ||
      !ParseNumber(req.get_param_value("timeto"), to) || from < -kMaxTime || from > kMaxTime ||
      to < -kMaxTime || to > kMaxTime || req.get_param_value("profile") != "1.0.98.2.0.255" ||
      to - from >= kMaxDays * kDay) {
    Reply(req, res, 400, kBadRequest, mode);
    return;
  }
  Reply(req, res, 200, HistoryBody(*modems, from, to, cfg), mode);
}

Simulator::Simulator(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

Simulator::~Simulator() { Stop(); }

int Simulator::Start() {
  Impl& s = *impl_;
  // A second call while serving gives the same port.
  if (s.server) return s.port;
  const Config& cfg = s.cfg;
  if (!IsLoopback(cfg.host)) return -1;
  if (!cfg.certFile.empty() || !cfg.keyFile.empty()) {
    s.server = std::make_unique<httplib::SSLServer>(cfg.certFile.c_str(), cfg.keyFile.c_str());
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  if (!s.server->is_valid()) {
    s.server.reset();
    return -1;
  }
  size_t threads = static_cast<size_t>(std::max(cfg.threads, 1));
  // The library makes the queue when it starts listening and deletes it afterwards.
  s.server->new_task_queue = [&s, threads] { return new CountingQueue(threads, s.accepted); };
  s.server->set_keep_alive_max_count(size_t{1} << 30);
  s.server->set_keep_alive_timeout(std::max(cfg.keepAliveSeconds, 1));
  s.server->set_tcp_nodelay(true);
  // The library listens with a queue of 5 pending connections: more simultaneous connects (a
  // collector opens up to 21 at once) find it full, and the kernel drops their SYNs, which the
  // clients send again only after a second. The socket is kept here to widen the queue.
  int listening = -1;
  // Setting this callback replaces the library's own, so its defaults are applied by hand. The
  // reference to the local is used only while binding, below.
  s.server->set_socket_options([&listening](int sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.Handle(req, res); };
  // One handler takes all paths, so requests for unknown ones are also counted and logged before
  // their 404.
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);

  s.port = cfg.port == 0 ? s.server->bind_to_any_port(cfg.host)
                         : (s.server->bind_to_port(cfg.host, cfg.port) ? cfg.port : -1);
  // Calling listen again on a listening socket changes its queue length. On failure the server is
  // dropped, so Start can be tried again.
  if (s.port <= 0 || ::listen(listening, SOMAXCONN) != 0) {
    s.server.reset();
    return s.port = -1;
  }
  // Reset before the thread starts, since an earlier Stop leaves it true.
  s.listenerDone = false;
  s.listener = std::thread([&s] {
    s.server->listen_after_bind();
    s.listenerDone = true;
  });
  // stop() is ignored until the server runs, so Start returns only once it does.
  while (!s.server->is_running() && !s.listenerDone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return s.port;
}

void Simulator::Stop() {
  Impl& s = *impl_;
  if (!s.server) return;
  s.server->stop();
  // Repeated, because a connection may be taken up after one pass over the descriptors.
  while (!s.listenerDone) {
    ShutdownAccepted(s.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The listener thread uses the server, so it must end before the server is destroyed.
  s.listener.join();
  s.server.reset();
}

sim::Counters Simulator::Counters() const {
  std::lock_guard lock(impl_->mu);
  // Qualified, because inside the class the plain name means this method.
  sim::Counters c = impl_->counters;
  c.connections = impl_->accepted;
  c.recent.assign(impl_->log.begin(), impl_->log.end());
  // Three batches answered at the first try and one that took two give {1: 3, 2: 1}.
  for (const auto& [first, b] : impl_->batchTries) ++c.batchesByTries[b.tries];
  return c;
}

void Simulator::SetFaults(std::vector<Fault> faults) {
  // Record walks the faults and their counts by the same index, so both change under one lock. A
  // request that already has its fault keeps its copy.
  std::lock_guard lock(impl_->mu);
  impl_->cfg.faults = std::move(faults);
  impl_->faultCounts.assign(impl_->cfg.faults.size(), 0);
}

void Simulator::ExpireTokens() {
  std::lock_guard lock(impl_->mu);
  // Refresh tokens stay, so a client can renew without a new login.
  impl_->tokens.clear();
}

}  // namespace sim
