// Every test program works in a temporary folder of its own, made when it starts and removed
// when it ends: TMPDIR and TEST_TMPDIR (testing::TempDir()) name it for the program and for the
// tools and servers that it starts, so that two copies of the suite, run side by side from two
// build folders, never read or replace each other's files.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class PrivateTmpdir {
 public:
  PrivateTmpdir() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vk-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    setenv("TMPDIR", path_.c_str(), 1);
    setenv("TEST_TMPDIR", path_.c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateTmpdir(const PrivateTmpdir&) = delete;
  PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;

 private:
  std::string path_;
};

const PrivateTmpdir privateTmpdir;

}  // namespace
