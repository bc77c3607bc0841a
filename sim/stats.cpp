/*
 * Looks up logged headers and request counts, and simulates a worker pool's finishing time.
 */
#include "sim/stats.h"

#include <algorithm>
#include <queue>

#include "sim/text.h"

namespace sim {

std::string LoggedRequest::Header(std::string_view name) const {
  std::string key = Lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return "";
}

double PoolMakespan(const std::vector<double>& times, int slots) {
  // The moments at which the workers are next free, earliest on top.
  std::priority_queue<double, std::vector<double>, std::greater<>> free;
  // `slots` must be at least 1 unless `times` is empty, because top() needs an element.
  for (int i = 0; i < slots; ++i) free.push(0);
  double end = 0;
  for (double t : times) {
    double done = free.top() + t;
    free.pop();
    free.push(done);
    // The last request started may finish earlier than another: {5, 1, 1, 1, 1} on 2 slots gives
    // 5.
    end = std::max(end, done);
  }
  return end;
}

int64_t Counters::Requests(std::string_view path) const {
  auto it = requests.find(path);
  return it == requests.end() ? 0 : it->second;
}

}  // namespace sim
