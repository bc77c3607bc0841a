// The messages as the journal gets them, and when standard output is the journal.
#include "vornakell/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace vornakell {
namespace {

TEST(Console, JournalLines) {
  struct Case {
    Message kind;
    std::string text, want;
  } cases[] = {
      {Message::kInfo, "vornakell  v.0.95  Kelvra \r\n\r\n", "<6>vornakell  v.0.95  Kelvra \n"},
      {Message::kInfo, "Got list of 1500 devices\n", "<6>Got list of 1500 devices\n"},
      {Message::kFailure, "Can't read meterings: 500 Internal Server Error",
       "<3>Can't read meterings: 500 Internal Server Error\n"},
      {Message::kClosing, "1500/1500(100.000000%)\n", "<5>1500/1500(100.000000%)\n"},
      {Message::kProgress, "512 of 512 daily meterings got(1536) 3 sec\r", ""},
      // A failure's text printed once more is one line in the journal, not two.
      {Message::kRepeat, "500 Internal Server Error", ""},
      {Message::kFigures, "Run ended: status 0, devices 1500\n",
       "<5>Run ended: status 0, devices 1500\n"},
      // Each line of a message is an entry of its own, with the message's priority.
      {Message::kFailure, "reply begins \"<html>\r\n<body>\n\n\rOops\"",
       "<3>reply begins \"<html>\n<3><body>\n<3>Oops\"\n"},
      {Message::kFailure, "", ""},
      {Message::kFailure, "\r\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JournalLines(c.kind, c.text), c.want) << c.text;
  }
}

// JOURNAL_STREAM counts only when it names the very file that the descriptor is open on.
TEST(Console, IsJournalStream) {
  const std::string path = testing::TempDir() + "/vk-console-journal";
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_ino + 1);
  EXPECT_TRUE(IsJournalStream((dev + ":" + ino).c_str(), fd));
  for (const std::string& value :
       {dev + ":" + other, other + ":" + ino, dev + ":" + ino + "x", dev + ":" + ino + ":1",
        " " + dev + ":" + ino, dev + ":+" + ino, dev + ":", ":" + ino, dev, std::string()}) {
    EXPECT_FALSE(IsJournalStream(value.c_str(), fd)) << value;
  }
  EXPECT_FALSE(IsJournalStream(nullptr, fd));
  close(fd);
  EXPECT_FALSE(IsJournalStream((dev + ":" + ino).c_str(), fd));  // a descriptor no longer open
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vornakell
