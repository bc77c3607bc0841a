// vornakell-sim: serves the simulated platform API until SIGINT or SIGTERM.

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sim/sim.h"

namespace {

// Holds percent signs, so it must be printed with fputs or as an argument of "%s", never as a
// format. The options here and the table in main have to be kept in step.
constexpr const char* kUsage = R"(usage: vornakell-sim [options]
  --host H             address to listen on, loopback only (127.0.0.1)
  --port N             port, 0 = any free one (0)
  --port-file F        write the port to F once listening
  --login L            accepted login name (admin)
  --password P         accepted password (empty)
  --devices N          length of the device list (1000)
  --first-id N         first device id (10001)
  --id-stride N        difference between consecutive ids (1)
  --duplicates N       the last N ids repeat the first ones (0)
  --missing-every K    devices with id % K == 0 have no readings (0 = none)
  --out-of-range ID    the readings of device ID hold a total ("1.8.0") of 1e18 Wh,
                       which a DECIMAL(20,6) column of kWh refuses (repeatable)
  --token-requests N   an access token dies after N API requests (0 = never)
  --token-seconds N    an access token dies N seconds after it was issued (0 = a day)
  --padded-tokens      token payload in standard base64 with padding
  --api-key K          an entry of the token's "apiKeys" (repeatable)
  --fault SPEC         path=P[,status=N][,delay=MS]
                       [,body=normal|malformed|truncated|empty|badgzip]
                       [,nth=N] (the N-th request only)
                       [,after=N] (every request after the first N)   (repeatable)
                       history only: [,device=ID] (the requests that name ID)
                       [,retryafter=V] (sent with status)
                       [,first=1] (a request's first try only)
                       [,share=S][,offset=O] (the requests whose seeded draw
                       from [0,1) lies in [O, O+S))
                       body=dropped: no byte of the body, connection closed
                       every history request refused: path=<history>,status=503
  --fault-seed N       seed of the faults' draws of requests (1)
  --threads N          worker threads (64)
  --keep-alive S       idle seconds before a connection is closed (5)
  --answer-median MS   history answers wait a lognormal time with this median (0 = none)
  --answer-sigma S     ... and this sigma (0)
  --answer-seed N      seed of those waits (1)
  --link-rate B        all reply bodies share one link of B bytes a second (0 = no limit)
  --gzip               compress replies with gzip when the client asks for it
  --stats-file F       write the counters as JSON to F on exit: requests, wire bytes
                       (reply bodies) and the drawn answer times with the makespan of
                       an ideal pool of 21 and its lower bound max(sum / 21, longest),
                       history batches by their number of tries, and the shortest
                       time from the answer to a batch's try to its next try, the sum
                       of the waits that Retry-After headers asked for, and the shortest
                       time to a retry after one less the wait it asked for
  --cert F --key F     serve HTTPS with this certificate and key
)";

// The whole text must be one number in the range of T: "12x", an empty text, a leading space or
// plus sign, and a value too large are all refused, as is "-5" for an unsigned field. A refused
// "12x" has already stored 12, so callers must give up on false.
template <class T>
bool ToNumber(const std::string& text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The temporary file lies in the same directory, so the rename stays within one file system and
// replaces an older file in one step.
bool WriteFile(const std::string& path, const std::string& text) {
  // Written aside and renamed, so a reader never sees half a file.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    // Flushed and tested before the rename, so a failed write, such as on a full disk, leaves the
    // file at `path` as it was.
    if (!(f << text) || !f.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

std::string StatsJson(const sim::Counters& c) {
  double sum = 0, longest = 0;
  for (double t : c.answerMs) {
    sum += t;
    longest = std::max(longest, t);
  }
  // Made an object explicitly, so that with no batches it is written as {} and not as null.
  nlohmann::ordered_json byTries = nlohmann::ordered_json::object();
  for (const auto& [tries, batches] : c.batchesByTries) byTries[std::to_string(tries)] = batches;
  // The ordered type writes the fields as listed here. The lower bound takes the larger of two
  // limits: with a pool of 21, a sum of 4200 ms and a longest answer of 150 ms give 200, while a
  // longest of 300 gives 300. Without answers both are 0.
  nlohmann::ordered_json j = {{"logins", c.logins},
                              {"failedLogins", c.failedLogins},
                              {"renewals", c.renewals},
                              {"logouts", c.logouts},
                              {"unauthorized", c.unauthorized},
                              {"connections", c.connections},
                              {"requests", c.requests},
                              {"wireBytes", c.wireBytes},
                              {"batchesByTries", byTries},
                              {"shortestRetryWaitMs", c.shortestRetryWaitMs},
                              {"retryAfterAskedMs", c.retryAfterAskedMs},
                              {"shortestRetryAfterMarginMs", c.shortestRetryAfterMarginMs},
                              {"answers",
                               {{"count", c.answerMs.size()},
                                {"sumMs", sum},
                                {"longestMs", longest},
                                {"poolMakespanMs", sim::PoolMakespan(c.answerMs, sim::kPoolSize)},
                                {"lowerBoundMs", std::max(sum / sim::kPoolSize, longest)}}}};
  return j.dump() + "\n";
}

}  // namespace

// Reads the options, serves until a signal arrives, then writes the statistics. The exit status is
// 0 after a normal end or --help, 1 when serving or writing a file fails, and 2 for a bad command
// line.
int main(int argc, char** argv) {
  sim::Config cfg;
  std::string portFile, statsFile;
  bool apiKeysGiven = false;

  using Setter = std::function<bool(const std::string&)>;
  // The setters keep references to cfg and the local strings, which outlive the table. Any text is
  // accepted, the empty one included.
  auto text = [](std::string& field) -> Setter {
    return [&field](const std::string& v) { return field = v, true; };
  };
  // The type of the field decides which numbers are accepted, through ToNumber.
  auto number = [](auto& field) -> Setter {
    return [&field](const std::string& v) { return ToNumber(v, field); };
  };
  const std::map<std::string, Setter, std::less<>> withValue = {
      {"--host", text(cfg.host)},
      {"--port", number(cfg.port)},
      {"--port-file", text(portFile)},
      {"--login", text(cfg.login)},
      {"--password", text(cfg.password)},
      {"--devices", number(cfg.devices)},
      {"--first-id", number(cfg.firstId)},
      {"--id-stride", number(cfg.idStride)},
      {"--duplicates", number(cfg.duplicates)},
      {"--missing-every", number(cfg.missingEvery)},
      {"--token-requests", number(cfg.tokenRequests)},
      {"--token-seconds", number(cfg.tokenSeconds)},
      {"--threads", number(cfg.threads)},
      {"--keep-alive", number(cfg.keepAliveSeconds)},
      {"--stats-file", text(statsFile)},
      {"--answer-median", number(cfg.answerMedianMs)},
      {"--answer-sigma", number(cfg.answerSigma)},
      {"--answer-seed", number(cfg.answerSeed)},
      {"--fault-seed", number(cfg.faultSeed)},
      {"--link-rate", number(cfg.linkBytesPerSecond)},
      {"--cert", text(cfg.certFile)},
      {"--key", text(cfg.keyFile)},
      {"--out-of-range",
       [&](const std::string& v) {
         uint32_t id = 0;
         if (!ToNumber(v, id)) return false;
         cfg.outOfRangeDevices.push_back(id);
         return true;
       }},
      {"--api-key",
       [&](const std::string& v) {
         // The first --api-key drops the keys that the configuration starts with; later ones add
         // to the list.
         if (!apiKeysGiven) cfg.apiKeys.clear();
         apiKeysGiven = true;
         cfg.apiKeys.push_back(v);
         return true;
       }},
      {"--fault",
       [&](const std::string& v) {
         // The order on the command line matters: when several faults apply to a request, the
         // first one given answers it.
         auto f = sim::ParseFault(v);
         if (f) cfg.faults.push_back(*f);
         return f.has_value();
       }},
  };

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // These two take no value. "--gzip=1" does not match here, is split below and ends as an
    // unknown option.
    if (arg == "--padded-tokens" || arg == "--gzip") {
      (arg == "--gzip" ? cfg.gzip : cfg.paddedTokens) = true;
      continue;
    }
    // Split at the first equals sign only, so "--fault=path=/auth,status=500" keeps
    // "path=/auth,status=500" as its value.
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    auto it = withValue.find(arg);
    if (it == withValue.end()) {
      std::fprintf(stderr, "vornakell-sim: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    // Tests for the sign and not for an empty value, so "--password=" sets an empty password
    // instead of taking the next argument.
    if (eq == std::string::npos) {
      if (i + 1 == argc) {
        std::fprintf(stderr, "vornakell-sim: %s needs a value\n", arg.c_str());
        return 2;
      }
      // The next argument is taken as the value whatever it looks like, even if it starts with
      // dashes.
      value = argv[++i];
    }
    if (!it->second(value)) {
      std::fprintf(stderr, "vornakell-sim: bad value for %s: %s\n", arg.c_str(), value.c_str());
      return 2;
    }
  }

  // The server's threads inherit this mask; the signals are taken by sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before Start, which creates the threads. A signal that arrives during startup stays
  // pending until sigwait takes it, so it still leads to an orderly stop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Copied and not moved, since the messages below still read cfg.
  sim::Simulator server(cfg);
  int port = server.Start();
  if (port <= 0) {
    std::fprintf(stderr, "vornakell-sim: cannot serve on %s:%d\n", cfg.host.c_str(), cfg.port);
    return 1;
  }
  std::printf("listening on %s:%d\n", cfg.host.c_str(), port);
  // Output to a pipe is buffered, so without the flush a parent process waiting for this line
  // would not see it.
  std::fflush(stdout);
  // Written only after Start has succeeded, so a script that finds a new port file can connect at
  // once. The early return still stops the server, through its destructor.
  if (!portFile.empty() && !WriteFile(portFile, std::to_string(port) + "\n")) {
    std::fprintf(stderr, "vornakell-sim: cannot write %s\n", portFile.c_str());
    return 1;
  }

  int sig = 0;
  sigwait(&signals, &sig);
  // Stopped before the counters are read, so no request can change them any more. They outlive the
  // server, because Stop keeps the rest of the simulator's state.
  server.Stop();
  if (!statsFile.empty() && !WriteFile(statsFile, StatsJson(server.Counters()))) {
    std::fprintf(stderr, "vornakell-sim: cannot write %s\n", statsFile.c_str());
    return 1;
  }
  return 0;
}
