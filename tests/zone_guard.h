#pragma once
// Time zones for tests of the local calendar.

#include <cstdlib>
#include <ctime>
#include <string>

namespace vktest {

// Runs the test body in a time zone and restores the previous one afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace vktest
