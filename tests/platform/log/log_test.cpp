#include "platform/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace plog = platform::log;

namespace {

class Captured {
 public:
  Captured() {
    plog::SetSinkForTesting([this](std::string_view e) { entries.emplace_back(e); });
  }
  ~Captured() { plog::SetSinkForTesting(nullptr); }
  std::vector<std::string> entries;
};

const std::regex kLine(
    R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{4}))\t\x1b\[(\d+)m([A-Z]+)\x1b\[0m\t([^\t/]+/[^\t/]+:\d+)\t(.*)$)");

TEST(Log, LineLayoutAndStack) {
  Captured cap;
  plog::Info("processing cluster: {}", "default/c1");
  plog::Warn(std::string("plain text"));
  plog::Error(platform::Error("boom", "NotFound"));
  ASSERT_EQ(cap.entries.size(), 3u);

  struct Want {
    std::string colour, level, message;
    bool stack;
  };
  const Want want[] = {{"34", "INFO", "processing cluster: default/c1", false},
                       {"33", "WARN", "plain text", true},
                       {"31", "ERROR", "boom", true}};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& e = cap.entries[i];
    ASSERT_TRUE(e.ends_with("\n"));
    std::string first = e.substr(0, e.find('\n'));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, kLine)) << first;
    EXPECT_EQ(m[3], want[i].colour);
    EXPECT_EQ(m[4], want[i].level);
    EXPECT_TRUE(std::string(m[5]).starts_with("log/log_test.cpp:")) << m[5];
    EXPECT_EQ(m[6], want[i].message);
    std::string stack = e.substr(first.size() + 1);
    if (!want[i].stack) {
      EXPECT_EQ(stack, "");
      continue;
    }
    // Innermost frame first: the test body, with its full path and line, and
    // no frame of the logger itself.
    std::regex frame(R"(^[^\t\n]+\n\t/[^\n]+:\d+$)");
    std::string first_frame = stack.substr(0, stack.find('\n', stack.find('\n') + 1));
    EXPECT_TRUE(std::regex_match(first_frame, frame)) << stack;
    EXPECT_NE(first_frame.find("Log_LineLayoutAndStack"), std::string::npos) << stack;
    EXPECT_NE(first_frame.find("tests/platform/log/log_test.cpp:"), std::string::npos) << stack;
    EXPECT_EQ(stack.find("platform/log/log.cpp"), std::string::npos) << stack;
  }
}

TEST(Log, TimeFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(plog::internal::FormatTime(1'700'000'000'123), "2023-11-14T22:13:20.123Z");
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30
  tzset();
  EXPECT_EQ(plog::internal::FormatTime(1'700'000'000'005), "2023-11-15T03:43:20.005+0530");
  setenv("TZ", "America/St_Johns", 1);  // -03:30 in November
  tzset();
  EXPECT_EQ(plog::internal::FormatTime(1'700'000'000'000), "2023-11-14T18:43:20.000-0330");
  unsetenv("TZ");
  tzset();
}

TEST(Log, CallerIsLastDirectoryAndFile) {
  EXPECT_EQ(plog::internal::Caller("/a/b/pkg/file.cpp", 12), "pkg/file.cpp:12");
  EXPECT_EQ(plog::internal::Caller("file.cpp", 3), "file.cpp:3");
}

// Entries from many threads reach standard error whole: each is one write.
// Peer text keeps everything printable, invalid UTF-8 included, and
// escapes whatever a terminal or a line-based reader takes as a break or a
// command.
TEST(Log, EscapeControlKeepsPeerTextOnOneLine) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text: \"quoted\" \\ back\\slash", "plain text: \"quoted\" \\ back\\slash"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0bell\a esc\x1b[31m del\x7f", 23),
       "nul\\x00bell\\x07 esc\\x1b[31m del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"nel\xc2\x85 csi\xc2\x9b ls\xe2\x80\xa8 ps\xe2\x80\xa9",
       "nel\\u0085 csi\\u009b ls\\u2028 ps\\u2029"},
      {"cut \xc2", "cut \xc2"},
      {"bad \xff\xfe", "bad \xff\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(plog::EscapeControl(c.in), c.out);
  }
}

TEST(Log, ConcurrentEntriesNeverInterleave) {
  plog::Configure();
  char path[] = "/tmp/logtestXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < 1000; ++i) plog::Info("t{} i{} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::string all = testsupport::ReadFile(path);
  unlink(path);

  size_t lines = 0, start = 0;
  std::regex msg(R"(^t[0-7] i\d+ x{3000}$)");
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = all.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line.substr(0, 200);
    ASSERT_TRUE(std::regex_match(std::string(m[6]), msg));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 8000u);
}

}  // namespace
