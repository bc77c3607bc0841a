#pragma once

// A stand-in for the metering platform's web API, served on loopback by cpp-httplib:
// login, renewal and logout at /auth, the device list and the daily energy profile
// history, with configurable credentials, devices, token lifetimes and injected faults.

#include <memory>
#include <vector>

#include "sim/config.h"
#include "sim/data.h"
#include "sim/fault.h"
#include "sim/stats.h"

namespace sim {

class Simulator {
 public:
  explicit Simulator(Config cfg);
  ~Simulator();  // stops the server
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds and serves on a background thread. Gives the port, or -1 when the address
  // cannot be bound, is not a loopback address, or the certificate cannot be loaded.
  int Start();
  // Ends the server and its connections; waits for replies under way. Idempotent.
  void Stop();

  sim::Counters Counters() const;
  // Replaces the faults; their request counts start again from 0.
  void SetFaults(std::vector<Fault> faults);
  // Ends every access token issued so far, as its lifetime would: a request that carries one
  // is refused with 401 from now on. Tokens issued later live as configured.
  void ExpireTokens();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
