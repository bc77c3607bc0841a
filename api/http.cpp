#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <vornakell/api/clock.h>
#include <vornakell/api/http.h>
#include <vornakell/api/text.h>

namespace api {
namespace {

void GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;  // a failure shows up again when the first handle is made
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// localhost names and loopback addresses, as curl's URL parser gives the host: any case, with a
// trailing dot, every IPv4 form that curl takes (127.1, 2130706433, 0x7f.1, 0177.0.0.1), ::1
// and IPv4-mapped addresses of 127.0.0.0/8 in brackets.
bool IsLoopback(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (EqualFold(host, "localhost")) return true;
  constexpr std::string_view kLocalSuffix = ".localhost";
  if (host.size() > kLocalSuffix.size() &&
      EqualFold(host.substr(host.size() - kLocalSuffix.size()), kLocalSuffix)) {
    return true;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string address(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
  }
  // inet_aton reads the classic forms: one to four parts, each decimal, octal or hexadecimal
  // (and would take anything after a blank, which a host never holds).
  if (host.empty() || host.find_first_not_of("0123456789abcdefxABCDEFX.") != host.npos) {
    return false;
  }
  in_addr a4{};
  return inet_aton(std::string(host).c_str(), &a4) != 0 && (ntohl(a4.s_addr) >> 24) == 127;
}

// RFC 9110 token characters: what a request method may be made of.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// curl takes the limit as a long, 32 bits on the ARM board: a longer limit (above about
// 24.8 days) would wrap to a short or negative one, so it is held there, on every platform
// alike. A negative limit means none, like 0.
long TimeoutMs(std::chrono::milliseconds timeout) {
  return static_cast<long>(
      std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT32_MAX));
}

// Scheme, host and port of a URL as curl's parser gives them; the port is the scheme's
// default where none is written.
struct Origin {
  std::string scheme, host, port;

  std::string Text() const { return scheme + "://" + host + ":" + port; }
};

Origin OriginOf(CURLU* url) {
  Origin o;
  for (auto [what, field] :
       {std::pair{CURLUPART_SCHEME, &o.scheme}, std::pair{CURLUPART_HOST, &o.host},
        std::pair{CURLUPART_PORT, &o.port}}) {
    char* part = nullptr;
    if (curl_url_get(url, what, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) *field = part;
    curl_free(part);
  }
  return o;
}

// Every request may carry a secret: the login or the token set in its body, the access token
// in its header, or a cookie, which the cookie store sends to every port of its host (and,
// when it names a domain, to the other hosts of that domain). So a redirect is followed within
// the origin, and up from http to https on the same host; any other one ends the request
// before it is sent again.
Status CheckRedirect(const Origin& from, const Origin& to) {
  if (EqualFold(from.host, to.host) &&
      (EqualFold(from.scheme, to.scheme)
           ? from.port == to.port
           : EqualFold(from.scheme, "http") && EqualFold(to.scheme, "https"))) {
    return {};
  }
  const bool downgrade = EqualFold(from.scheme, "https") && EqualFold(to.scheme, "http");
  return Fail("refused to follow a redirect from " + from.Text() + " to " + to.Text() +
              (downgrade ? ": the request's credentials would go out unencrypted"
                         : ": the request's credentials would leave their origin"));
}

constexpr int kMaxRedirects = 10;

// What a failed transfer says about the request: whether it left, and whether the reply came
// whole.
ErrorKind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::kNotSent;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::kMaybeSent;
    // Only the request's own URL can name another scheme: a redirect is checked before it is
    // followed.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::kInvalidInput;
    default:
      return ErrorKind::kOther;
  }
}

// What one exchange collects while curl runs.
struct Exchange {
  CURL* easy = nullptr;
  size_t maxBody = 0;
  HttpReply reply;
  bool sizedBody = false;
  bool tooLarge = false;  // the body passed maxBody and the transfer was ended
  size_t otherBody = 0;   // bytes of the body of a reply with another status than 200
  bool otherCut = false;  // that body passed kMaxErrorBodyBytes and the transfer was ended
};

// "16 MiB" for whole mebibytes, else "1000 bytes".
std::string SizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

// The value of a header line whose name (with its colon) is `name` in any case, without the
// blanks around it and the line's end.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || !EqualFold(line.substr(0, name.size()), name)) {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size());
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  return TrimBlanks(value);
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // Every status line starts a new reply (redirects, 100 Continue): keep the last one.
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return 0;
    std::string_view rest = line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    size_t sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    ex->reply.status = 0;
    std::from_chars(code.data(), code.data() + code.size(), ex->reply.status);
    ex->reply.reason = sp2 == std::string_view::npos ? "" : rest.substr(sp2 + 1);
    ex->reply.body.clear();
    ex->reply.date.clear();
    ex->sizedBody = false;
    ex->otherBody = 0;
    ex->reply.retryAfter.clear();
  } else if (auto value = HeaderValue(line, "retry-after:")) {
    ex->reply.retryAfter = *value;
  } else if (auto value = HeaderValue(line, "date:")) {
    ex->reply.date = *value;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (ex->reply.status != 200) {  // other bodies are not kept, and not read without end
    ex->otherBody += len;
    if (ex->otherBody <= kMaxErrorBodyBytes) return len;
    ex->otherCut = true;
    return 0;  // curl ends the transfer with a write error
  }
  std::string& body = ex->reply.body;
  if (len > ex->maxBody - body.size()) {
    ex->tooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  try {
    if (!ex->sizedBody) {
      ex->sizedBody = true;
      curl_off_t cl = -1;
      if (curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK &&
          cl > 0) {
        body.reserve(static_cast<size_t>(std::min<curl_off_t>(cl, ex->maxBody)));
      }
    }
    // Grown by doubling as usual, but never past the limit, so that a body near it does
    // not hold twice as much.
    if (body.size() + len > body.capacity()) {
      body.reserve(std::min(std::max(body.capacity() * 2, body.size() + len), ex->maxBody));
    }
    body.append(data, len);
  } catch (const std::exception&) {
    return 0;  // out of memory: curl ends the transfer with a write error
  }
  return len;
}

}  // namespace

struct HttpClient::Impl {
  std::chrono::milliseconds timeout;
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  std::string caFile;  // SSL_CERT_FILE: trusted certificates instead of the system bundle
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::unique_ptr<CURLSH, ShareDeleter> share;

  std::mutex idleMu;
  // Easy handles between requests, with their open connections. The one idle longest goes
  // first, so that every kept connection is used in turn and none outstays the server's
  // keep-alive time while the others are busy.
  std::deque<Easy> idle;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }

  std::shared_ptr<RetryBudget> retry;  // none: every request is tried once

  Result<Easy> Take();
  void Give(Easy easy);
  Result<HttpReply> Once(const HttpRequest& request);  // one try
  // Tried as the request and retry allow; with `left`, the last try is the caller's, and `left`
  // gets its wait once it is.
  Result<HttpReply> Repeated(const HttpRequest& request, std::optional<LastTry>* left);
  // curl alone reads only the lower-case http_proxy, so the proxy is always set; "" turns
  // proxies off.
  const std::string& ProxyFor(const Origin& o) const;
  Status Perform(CURL* h, CURLU* url, std::string method, std::string_view body,
                 const char* errbuf);
};

const std::string& HttpClient::Impl::ProxyFor(const Origin& o) const {
  static const std::string kNone;
  if (IsLoopback(o.host)) return kNone;
  return EqualFold(o.scheme, "https") ? httpsProxy : httpProxy;
}

// Sends the request to `url` and follows its redirects, each one checked before anything
// goes out again. 301, 302 and 303 drop the body and turn a POST into a GET, as curl does by
// default (a method given by any other name is kept); the other redirects keep method and
// body. The time limit holds for all of it.
Status HttpClient::Impl::Perform(CURL* h, CURLU* url, std::string method, std::string_view body,
                                 const char* errbuf) {
  const auto start = std::chrono::steady_clock::now();
  for (int redirects = 0;; ++redirects) {
    const Origin from = OriginOf(url);
    curl_easy_setopt(h, CURLOPT_CURLU, url);
    curl_easy_setopt(h, CURLOPT_PROXY, ProxyFor(from).c_str());
    if (body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                     method == (body.empty() ? "GET" : "POST") ? nullptr : method.c_str());
    long limit = 0;
    if (timeout > std::chrono::milliseconds::zero()) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      limit = TimeoutMs(std::max(timeout - spent, std::chrono::milliseconds(1)));
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit);
    if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
      std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      if (rc == CURLE_BAD_CONTENT_ENCODING) {
        return Fail("reply does not decode as its Content-Encoding says: " + text);
      }
      Error e{std::move(text), KindOf(rc)};
      e.unresolved = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
      return std::unexpected(std::move(e));
    }
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
      return {};
    }
    if (redirects == kMaxRedirects) {
      return Fail("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    }
    if (CURLUcode uc = curl_url_set(url, CURLUPART_URL, location, 0); uc != CURLUE_OK) {
      return Fail(curl_url_strerror(uc));
    }
    if (auto st = CheckRedirect(from, OriginOf(url)); !st) return st;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 301 && status <= 303 && !body.empty()) {
      body = {};
      if (method == "POST") method = "GET";
    }
  }
}

Result<Easy> HttpClient::Impl::Take() {
  {
    std::lock_guard lk(idleMu);
    if (!idle.empty()) {
      Easy e = std::move(idle.front());
      idle.pop_front();
      return e;
    }
  }
  Easy e(curl_easy_init());
  if (!e) return Fail("cannot create an HTTP handle");
  CURL* h = e.get();
  curl_easy_setopt(h, CURLOPT_SHARE, share.get());
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, no file
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 keeps the reason phrase that status errors carry.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "libcurl/" LIBCURL_VERSION);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every encoding this libcurl decodes
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.empty() ? nullptr : noProxy.c_str());
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  return e;
}

void HttpClient::Impl::Give(Easy easy) {
  std::lock_guard lk(idleMu);
  idle.push_back(std::move(easy));
}

HttpClient::HttpClient(std::chrono::milliseconds timeout, const RetryPolicy& retry)
    : HttpClient(timeout, retry.tries > 1 ? std::make_shared<RetryBudget>(retry) : nullptr) {}

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::shared_ptr<RetryBudget> retry)
    : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->timeout = timeout;
  impl_->retry = std::move(retry);
  impl_->httpProxy = Env("HTTP_PROXY", "http_proxy");
  impl_->httpsProxy = Env("HTTPS_PROXY", "https_proxy");
  impl_->noProxy = Env("NO_PROXY", "no_proxy");
  // libcurl reads no variable for its trusted certificates; this is OpenSSL's own.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr) impl_->caFile = f;
  impl_->share.reset(curl_share_init());
  CURLSH* sh = impl_->share.get();
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, Impl::Lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, Impl::Unlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Connections are not put into the share: libcurl 7.x races on a connection cache
  // used by several threads. Each idle easy handle keeps its own open connections
  // instead, and the next request of any thread takes one of them.
}

HttpClient::~HttpClient() = default;

// Tries a request that may be repeated again after a transient failure, while its tries and the
// client's budget last; the last failure is the request's. A wait sleeps this thread alone.
Result<HttpReply> HttpClient::Impl::Repeated(const HttpRequest& request,
                                             std::optional<LastTry>* left) {
  if (!retry || !request.repeatable) return Once(request);
  RetryBudget& budget = *retry;
  budget.CountRequest();
  const int tries = budget.Policy().tries;
  for (int tried = 1;; ++tried) {
    auto reply = Once(request);
    const bool transient = reply ? TransientStatus(reply->status) : TransientError(reply.error());
    if (!transient || tried == tries) return reply;
    const std::string_view retryAfter = reply ? reply->retryAfter : std::string_view();
    const auto now = SystemNow();
    const auto wait = budget.WaitBefore(tried, retryAfter, now);
    if (!wait || !budget.TakeRetry()) return reply;
    if (left != nullptr && tried + 1 == tries) {  // the caller waits, or not
      *left = LastTry{.wait = *wait, .asked = RetryAfter(retryAfter, now).has_value()};
      return reply;
    }
    std::this_thread::sleep_for(*wait);
  }
}

Result<HttpReply> HttpClient::Do(const HttpRequest& request) {
  return impl_->Repeated(request, nullptr);
}

AllButLast<HttpReply> HttpClient::Do(const HttpRequest& request, LeaveLastTry) {
  AllButLast<HttpReply> out{.result = Fail(""), .lastTry = std::nullopt};
  out.result = impl_->Repeated(request, &out.lastTry);
  return out;
}

uint64_t HttpClient::Retries() const { return impl_->retry ? impl_->retry->Retries() : 0; }

Result<HttpReply> HttpClient::Impl::Once(const HttpRequest& request) {
  if (!IsToken(request.method)) return Fail("invalid HTTP method \"" + request.method + "\"");
  // A URL that cannot be read is the caller's (its host and port): another try fails alike.
  // curl would take the first path segment of "http:///x" for the host.
  if (const size_t at = request.url.find("://");
      at != std::string::npos && (at + 3 == request.url.size() || request.url[at + 3] == '/')) {
    return Invalid(curl_url_strerror(CURLUE_NO_HOST));
  }
  Url url(curl_url());
  if (!url) return Fail("cannot create a URL handle");
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
      uc != CURLUE_OK) {
    return Invalid(curl_url_strerror(uc));
  }

  Slist headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l == nullptr) return Fail("out of memory");
    headers.release();
    headers.reset(l);
  }
  if (curl_slist* l = curl_slist_append(headers.get(), "Expect:"); l != nullptr) {
    headers.release();
    headers.reset(l);
  }

  auto easy = Take();
  if (!easy) return std::unexpected(easy.error());
  CURL* h = easy->get();
  Exchange ex;
  ex.easy = h;
  ex.maxBody = request.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  const Status sent = Perform(h, url.get(), request.method, request.body, errbuf);
  // Nothing of this request may stay behind in the handle.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  Give(std::move(*easy));
  if (ex.tooLarge) {
    return std::unexpected(
        Error{"reply body larger than the limit of " + SizeText(ex.maxBody), ErrorKind::kBadReply});
  }
  // The status of a reply whose body was cut is all that a caller takes of it.
  if (ex.otherCut) return std::move(ex.reply);
  if (!sent) return std::unexpected(sent.error());
  return std::move(ex.reply);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

Error StatusError(const HttpReply& reply) {
  Error e{std::to_string(reply.status) + " " + reply.reason, ErrorKind::kStatus,
          static_cast<int>(reply.status)};
  e.retryAfter = RetryAfter(reply.retryAfter, SystemNow());
  return e;
}

}  // namespace api
