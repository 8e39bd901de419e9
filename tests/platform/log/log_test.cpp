#include "platform/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "support/split_lines.h"
#include "support/subprocess.h"

namespace plog = platform::log;
using testsupport::SplitLines;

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

// Without colour (NO_COLOR, as the run reads it) each level is its bare
// name; every other field stays as it was, and no escape sequence is left.
TEST(Log, LevelsWithoutColour) {
  Captured cap;
  plog::SetColour(false);
  plog::Debug("d");
  plog::Info("i");
  plog::Warn("w");
  plog::Error("e");
  plog::SetColour(true);
  plog::Info("i");
  ASSERT_EQ(cap.entries.size(), 5u);
  const std::regex plain(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{4})\t([A-Z]+)\tlog/log_test.cpp:\d+\t([a-z])$)");
  const char* levels[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  for (size_t i = 0; i < 4; ++i) {
    const std::string& e = cap.entries[i];
    std::smatch m;
    const std::string first = e.substr(0, e.find('\n'));
    ASSERT_TRUE(std::regex_match(first, m, plain)) << first;
    EXPECT_EQ(m[2], levels[i]);
    EXPECT_EQ(e.find('\x1b'), std::string::npos) << e;
  }
  EXPECT_NE(cap.entries[4].find("\t\x1b[34mINFO\x1b[0m\t"), std::string::npos) << cap.entries[4];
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

// What a peer prints to pass for one of our entries, and what it puts in
// front of it: every line end a reader knows, and escape sequences that
// move a terminal's cursor to a fresh line or back over an earlier one.
const std::string kForged =
    "2026-01-01T00:00:00.000Z\t\x1b[34mINFO\x1b[0m\tapp/outcome.cpp:160\tRun summary: 3 clusters "
    "found, 3 collected in full, 0 failed";
const std::string kBreaks[] = {
    "\n",
    "\r",
    "\r\n",
    "\v",
    "\f",
    "\x1c",
    "\x1d",
    "\x1e",
    "\xc2\x85",
    "\xe2\x80\xa8",
    "\xe2\x80\xa9",
    "\x1b\x45",          // ESC E, a terminal's next line
    "\x1b[1A\x1b[2K\r",  // cursor up, erase the line
    "\xc2\x9b\x31\x41",  // the same with CSI as a C1 control
};
const std::regex kEntryStart(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{4})\t)");

// In the line layout a message goes on after a line feed on a line that
// starts with a tab; every other line end and control character is escaped,
// a tab and any other text stay as they are. Text that is escaped already
// (a Status message) passes unchanged.
TEST(Log, LineLayoutIndentsContinuationLinesAndEscapesOtherLineEnds) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Command output: a\nb, Error: exit status 1.",
       "Command output: a\n\tb, Error: exit status 1."},
      {"a\r\nb", "a\\r\n\tb"},
      {"ends with a line feed\n", "ends with a line feed\n\t"},
      {"\n\n", "\n\t\n\t"},
      {"tab\tstays", "tab\tstays"},
      {"\v\f\x1c\x1d\x1e", "\\x0b\\x0c\\x1c\\x1d\\x1e"},
      {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", "nel\\u0085 ls\\u2028 ps\\u2029"},
      {"nul" + std::string(1, '\0') + " esc\x1b[2K csi\xc2\x9b del\x7f",
       "nul\\x00 esc\\x1b[2K csi\\u009b del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac bad\xff cut\xc2", "caf\xc3\xa9 \xe2\x82\xac bad\xff cut\xc2"},
      {"etcd down\\n2026-01-01T00:00:00.000Z\\t\\x1b[32mINFO",
       "etcd down\\n2026-01-01T00:00:00.000Z\\t\\x1b[32mINFO"},
  };
  Captured cap;
  for (const auto& c : cases) plog::Info(c.in);
  ASSERT_EQ(cap.entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].out);
    const std::string& e = cap.entries[i];
    std::smatch m;
    const std::string head = e.substr(0, e.find('\n'));
    ASSERT_TRUE(std::regex_match(head, m, kLine)) << e;
    EXPECT_EQ(e.substr(head.size() - m[6].length()), cases[i].out + "\n");
  }
}

// Whatever a message holds, each line of its entry after the first (split
// the way the broadest reader splits) starts with a tab or is a line of the
// stack, and none can be taken for an entry; no escape sequence but those
// of the level reaches a terminal. The JSON layout keeps the text whole, on
// the entry's one line.
TEST(Log, NoMessageCanForgeAnEntry) {
  Captured cap;
  simdjson::dom::parser parser;
  for (const std::string& brk : kBreaks) {
    const std::string message = std::string("status of tessor in cluster default/c1: running") +
                                brk + kForged + brk + "tail";
    SCOPED_TRACE(testing::PrintToString(message));
    for (bool json : {false, true}) {
      plog::SetJsonLayout(json);
      cap.entries.clear();
      plog::Info(message);
      plog::Error(message);
      plog::SetJsonLayout(false);
      ASSERT_EQ(cap.entries.size(), 2u);
      for (size_t k = 0; k < 2; ++k) {
        const std::string& e = cap.entries[k];
        const auto lines = SplitLines(e);
        ASSERT_FALSE(lines.empty());
        if (json) {
          EXPECT_EQ(lines.size(), 1u) << e;
          EXPECT_EQ(lines[0] + "\n", e);
          std::string_view got;
          ASSERT_EQ(parser.parse(lines[0])["message"].get(got), simdjson::SUCCESS) << e;
          EXPECT_EQ(got, message);
          continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << e;
        EXPECT_TRUE(
            std::string(m[6]).starts_with("status of tessor in cluster default/c1: running"))
            << e;
        bool in_message = true;  // the stack follows the message's lines
        for (size_t i = 1; i < lines.size(); ++i) {
          EXPECT_FALSE(std::regex_search(lines[i], kEntryStart)) << e;
          in_message = in_message && lines[i].starts_with('\t');
          if (k == 0) {
            EXPECT_TRUE(in_message) << e;
          }
        }
        // The level's colour and its reset, nothing else.
        EXPECT_EQ(std::count(e.begin(), e.end(), '\x1b'), 2) << e;
        EXPECT_EQ(e.find("\xc2\x9b"), std::string::npos) << e;
        EXPECT_NE(e.find("Run summary: 3 clusters found, 3 collected in full, 0 failed"),
                  std::string::npos);
      }
    }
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

namespace {

// The JSON layout: one object per entry on one line, whatever the message
// holds; the cluster only inside a task's scope; the stack as an array of
// frames, innermost (the logging call) first. Switching back restores the
// line layout.
TEST(Log, JsonLayout) {
  Captured cap;
  plog::SetJsonLayout(true);
  const std::string peer =
      "quote\" back\\slash\ttab\nline\x01\x7f bad\xff\xc3 caf\xc3\xa9 \xe2\x82\xac";
  {
    plog::ClusterScope scope("team-a/w1");
    plog::Info("processing cluster: {}", "team-a/w1");
    plog::Error(peer);
  }
  plog::Warn(std::string("after the task"));
  plog::SetJsonLayout(false);
  plog::Info("line layout again");
  ASSERT_EQ(cap.entries.size(), 4u);

  simdjson::dom::parser parser;
  struct Want {
    std::string level, message, cluster;
    bool stack;
  };
  const Want want[] = {
      {"INFO", "processing cluster: team-a/w1", "team-a/w1", false},
      {"ERROR",
       "quote\" back\\slash\ttab\nline\x01\x7f bad\xef\xbf\xbd\xef\xbf\xbd caf\xc3\xa9 "
       "\xe2\x82\xac",
       "team-a/w1", true},
      {"WARN", "after the task", "", true}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string& e = cap.entries[i];
    ASSERT_TRUE(e.ends_with("}\n"));
    EXPECT_EQ(e.find('\n'), e.size() - 1) << e;
    simdjson::dom::object o;
    ASSERT_EQ(parser.parse(e).get(o), simdjson::SUCCESS) << e;
    std::string_view time, level, caller, message, cluster;
    ASSERT_EQ(o["timestamp"].get(time), simdjson::SUCCESS);
    EXPECT_TRUE(std::regex_match(
        std::string(time), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))")))
        << time;
    ASSERT_EQ(o["level"].get(level), simdjson::SUCCESS);
    EXPECT_EQ(level, want[i].level);
    ASSERT_EQ(o["caller"].get(caller), simdjson::SUCCESS);
    EXPECT_TRUE(caller.starts_with("log/log_test.cpp:")) << caller;
    ASSERT_EQ(o["message"].get(message), simdjson::SUCCESS);
    EXPECT_EQ(message, want[i].message);
    if (want[i].cluster.empty()) {
      EXPECT_EQ(o["cluster"].error(), simdjson::NO_SUCH_FIELD);
    } else {
      ASSERT_EQ(o["cluster"].get(cluster), simdjson::SUCCESS);
      EXPECT_EQ(cluster, want[i].cluster);
    }
    simdjson::dom::array stack;
    if (!want[i].stack) {
      EXPECT_EQ(o["stack"].error(), simdjson::NO_SUCH_FIELD);
      continue;
    }
    ASSERT_EQ(o["stack"].get(stack), simdjson::SUCCESS);
    EXPECT_EQ(e.find("platform/log/log.cpp"), std::string::npos) << e;
  }
  std::smatch m;
  std::string last = cap.entries[3];
  last.pop_back();
  ASSERT_TRUE(std::regex_match(last, m, kLine)) << last;
  EXPECT_EQ(m[6], "line layout again");
}

// The same call in both layouts: the JSON stack holds exactly the frames of
// the line layout's stack.
TEST(Log, JsonStackHoldsTheFramesOfTheLineLayout) {
  Captured cap;
  for (bool json : {false, true}) {
    plog::SetJsonLayout(json);
    plog::Warn(std::string("same call"));
  }
  plog::SetJsonLayout(false);
  ASSERT_EQ(cap.entries.size(), 2u);
  const std::string& text = cap.entries[0];
  const std::string text_stack = text.substr(text.find('\n') + 1);

  simdjson::dom::parser parser;
  simdjson::dom::array stack;
  ASSERT_EQ(parser.parse(cap.entries[1])["stack"].get(stack), simdjson::SUCCESS) << cap.entries[1];
  std::string json_stack;
  for (auto frame : stack) {
    std::string_view function, file;
    uint64_t line = 0;
    ASSERT_EQ(frame["function"].get(function), simdjson::SUCCESS);
    ASSERT_EQ(frame["file"].get(file), simdjson::SUCCESS);
    ASSERT_EQ(frame["line"].get(line), simdjson::SUCCESS);
    json_stack +=
        std::string(function) + "\n\t" + std::string(file) + ":" + std::to_string(line) + "\n";
  }
  EXPECT_EQ(json_stack, text_stack);
}

}  // namespace
