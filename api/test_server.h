#pragma once
// In-process servers on loopback addresses for the api tests: a plain HTTP server, a raw TCP
// server with canned replies, and a small stand-in for the platform's API.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim/base64.h"

namespace api::testing {

// The standard alphabet with padding, or base64url without it: the two forms of a token.
inline std::string Base64(std::string_view in, bool url) { return sim::Base64(in, url, !url); }

// "header.payload.signature" with a base64url payload, as issued by the platform.
inline std::string MakeToken(const nlohmann::json& payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + Base64(payload.dump(), true) + ".c2ln";
}

// 127.0.0.1:port (0: any port).
inline sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Holds handlers back until the test opens it (at most a few seconds).
class Gate {
 public:
  void Wait() {
    std::unique_lock lk(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(5), [this] { return open_; });
  }
  // Waits until a handler is held here (at most a few seconds); false when none came.
  bool AwaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [this] { return held_ > 0; });
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int held_ = 0;
};

// The HTTP library builds a table (the methods it knows) when it reads its first request
// line, as a function-local static. It is not instrumented, so the thread sanitizer cannot
// see that the other worker threads read the table only after it was built, unless it was
// built before they started. So each process has a throwaway server read one request, on a
// thread that ends before any test server starts. The method is unknown: "400 Bad Request".
inline void ReadOneRequestFirst() {
  [[maybe_unused]] static const bool done = [] {
    struct Inline : httplib::TaskQueue {
      void enqueue(std::function<void()> fn) override { fn(); }
      void shutdown() override {}
    };
    httplib::Server server;
    server.new_task_queue = [] { return new Inline; };
    const sockaddr_in addr = Loopback(server.bind_to_any_port("127.0.0.1"));
    std::thread listener([&] { server.listen_after_bind(); });
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      constexpr std::string_view line = "FIRST / HTTP/1.1\r\n";
      (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      char buf[512];
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    close(fd);
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
    listener.join();
    return true;
  }();
}

// A certificate and its key, in PEM files.
struct Certificate {
  std::string certFile, keyFile;
};

// An httplib server on a loopback address (127.0.0.1 unless given) with a port picked by the
// system; HTTPS when it is given a certificate. Add handlers to `http`, then Start().
class TestServer {
 public:
  explicit TestServer(std::string host = "127.0.0.1", const Certificate* tls = nullptr)
      : server_(tls == nullptr ? std::make_unique<httplib::Server>()
                               : std::make_unique<httplib::SSLServer>(tls->certFile.c_str(),
                                                                      tls->keyFile.c_str())),
        http(*server_),
        host_(std::move(host)),
        scheme_(tls == nullptr ? "http" : "https") {
    http.new_task_queue = [] { return new httplib::ThreadPool(64); };
    http.set_keep_alive_max_count(100000);
    http.set_tcp_nodelay(true);
  }
  ~TestServer() { Stop(); }

  // On port `wanted`, or on one that the system picks (0); `port` stays -1 when it is taken.
  void Start(int wanted = 0) {
    ReadOneRequestFirst();
    port = wanted == 0                        ? http.bind_to_any_port(host_)
           : http.bind_to_port(host_, wanted) ? wanted
                                              : -1;
    if (port < 0) return;
    thread_ = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (!thread_.joinable()) return;
    http.stop();
    thread_.join();
  }
  std::string Url() const { return scheme_ + "://" + host_ + ":" + std::to_string(port); }

 private:
  std::unique_ptr<httplib::Server> server_;  // before `http`, which refers to it

 public:
  httplib::Server& http;
  int port = 0;

 private:
  std::string host_, scheme_;
  std::thread thread_;
};

// Answers every connection with one canned reply and closes it; keeps the request heads.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

  int port = 0;

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, n);
      }
      {
        std::lock_guard lk(mu_);
        heads_.push_back(head);
      }
      (void)!send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// A stand-in for the platform: POST /auth logs in ("user"/"secret"), renews (a known
// "rt") and logs out ("sc":"destroy"); every other path needs the current access token
// and is answered by the handler of SetApi (200 "ok" unless a test sets one).
class FakePlatform {
 public:
  struct Seen {
    std::string method, target, authorization, contentType, cookie, body;
    int remotePort;
  };

  FakePlatform() {
    server.http.Post(
        "/auth", [this](const httplib::Request& req, httplib::Response& res) { Auth(req, res); });
    auto other = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lk(mu);
        seen.push_back({req.method, req.target, req.get_header_value("authorization"),
                        req.get_header_value("Content-Type"), req.get_header_value("Cookie"),
                        req.body, req.remote_port});
        if (req.get_header_value("authorization") != "bearer " + validJWT) {
          res.status = 401;
          return;
        }
        handler = api_;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.set_content("ok", "text/plain");
      }
    };
    server.http.Get(".*", other);
    server.http.Post(".*", other);
    server.Start();
  }

  std::string Url() const { return server.Url(); }
  // From now on the current access token is refused until the next renewal.
  void Expire() {
    std::lock_guard lk(mu);
    validJWT.clear();
  }
  std::string CurrentJWT() {
    std::lock_guard lk(mu);
    return jwt;
  }
  std::vector<Seen> SeenRequests() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::vector<std::string> AuthBodies() {
    std::lock_guard lk(mu);
    return authBodies;
  }

  // From now on each renewal, once counted, waits for `gate` before it is answered.
  void HoldRenewals(Gate& gate) {
    std::lock_guard lk(mu);
    renewalGate_ = &gate;
  }

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Answers the paths other than /auth from now on.
  void SetApi(Handler handler) {
    std::lock_guard lk(mu);
    api_ = std::move(handler);
  }

  std::atomic<int> logins{0}, renewals{0}, logouts{0};
  std::atomic<int> renewStatus{200};
  std::atomic<int> logoutStatus{200};
  std::atomic<int> renewDelayMs{0};
  std::atomic<bool> renewOnlyJWT{false};

  std::mutex mu;

 private:
  nlohmann::json Issue() {
    ++generation;
    jwt = MakeToken(
        {{"exp", 1700000000 + generation}, {"apiKeys", {"key-" + std::to_string(generation)}}});
    validJWT = jwt;
    rt = "rt-" + std::to_string(generation);
    if (renewOnlyJWT && generation > 1) return {{"KELVRA_JWT", jwt}};
    return {{"KELVRA_JWT", jwt}, {"rt", rt}, {"sc", "sc-1"}, {"sessid", "sess-1"}};
  }

  void Auth(const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::unique_lock lk(mu);
    authBodies.push_back(req.body);
    if (body.contains("login")) {
      if (body.value("login", "") != "user" || body.value("password", "") != "secret") {
        res.status = 401;
        return;
      }
      ++logins;
      res.set_header("Set-Cookie", "route=r1; Path=/");
      res.set_content(Issue().dump(), "application/json");
    } else if (body.value("sc", "") == "destroy") {
      ++logouts;
      res.status = logoutStatus;
    } else {
      ++renewals;
      if (Gate* gate = renewalGate_) {
        lk.unlock();
        gate->Wait();
        lk.lock();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(renewDelayMs.load()));
      if (renewStatus != 200 || body.value("rt", "") != rt) {
        res.status = renewStatus != 200 ? renewStatus.load() : 401;
        return;
      }
      res.set_content(Issue().dump(), "application/json");
    }
  }

  int generation = 0;
  std::string jwt, validJWT, rt;
  std::vector<Seen> seen;
  std::vector<std::string> authBodies;
  Handler api_;
  Gate* renewalGate_ = nullptr;
  TestServer server;  // last: it stops before the state that its handlers use goes away
};

}  // namespace api::testing
