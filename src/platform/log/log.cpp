#include "platform/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/stacktrace.hpp>

#include "platform/json/writer.h"

namespace platform::log {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

std::atomic<bool>& Configured() {
  static std::atomic<bool> configured{false};
  return configured;
}

Sink& CurrentSink() {
  static Sink sink;
  return sink;
}

void WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// What EscapeControl writes, appended to `out`. With `in_entry` (a message
// in the line layout), a tab stays and a line feed is followed by a tab: the
// message goes on, indented, on the next line, and no line of it after the
// first can read as an entry. Runs of plain bytes are copied whole: a
// message may be the tool's 10 MB of output.
void AppendEscaped(std::string& out, std::string_view text, bool in_entry) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t start = 0;  // of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 1;  // of the sequence to escape
    if ((c >= 0x20 && c < 0x7f) || (c == '\t' && in_entry)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (c == 0xc2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9f) {
        len = 2;  // a C1 control, U+0085 (next line) among them
      } else if (c == 0xe2 && i + 2 < n && p[i + 1] == 0x80 &&
                 (p[i + 2] == 0xa8 || p[i + 2] == 0xa9)) {
        len = 3;  // the line and paragraph separators
      } else {
        ++i;  // other UTF-8, and bytes that are not UTF-8, as they are
        continue;
      }
    }
    out.append(text.data() + start, i - start);
    if (c == '\n') {
      out += in_entry ? "\n\t" : "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (len == 1) {
      const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
      out.append(esc, sizeof esc);
    } else if (len == 2) {
      const char esc[] = {'\\', 'u', '0', '0', kHex[p[i + 1] >> 4], kHex[p[i + 1] & 0xf]};
      out.append(esc, sizeof esc);
    } else {
      out += p[i + 2] == 0xa8 ? "\\u2028" : "\\u2029";
    }
    i += len;
    start = i;
  }
  out.append(text.data() + start, n - start);
}

std::string_view PlainLevel(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "";
}

std::atomic<bool>& Colour() {
  static std::atomic<bool> colour{true};
  return colour;
}

// The level's name, in its colour unless colour is off.
std::string_view LevelText(Level level) {
  if (!Colour().load(std::memory_order_acquire)) return PlainLevel(level);
  switch (level) {
    case Level::Debug:
      return "\x1b[35mDEBUG\x1b[0m";
    case Level::Info:
      return "\x1b[34mINFO\x1b[0m";
    case Level::Warn:
      return "\x1b[33mWARN\x1b[0m";
    case Level::Error:
      return "\x1b[31mERROR\x1b[0m";
  }
  return "";
}

bool IsLoggerFile(std::string_view file) {
  return file.ends_with("platform/log/log.cpp") || file.ends_with("platform/log/log.h");
}

struct Frame {
  std::string name, file;
  std::size_t line;
};

// The stack of the line layout: each frame's function, then a tab, its file
// and line; frames separated by a line feed.
std::string TextStack(const std::vector<Frame>& frames) {
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) out += '\n';
    fmt::format_to(std::back_inserter(out), "{}\n\t{}:{}", frames[i].name, frames[i].file,
                   frames[i].line);
  }
  return out;
}

// libbacktrace keeps one symbol table per thread that resolves frames, and
// never frees it. With a task thread per cluster that would load the debug
// information once per cluster, so all frames are resolved on one thread.
class Symbolizer {
 public:
  std::vector<Frame> Resolve(const boost::stacktrace::stacktrace& st) {
    std::packaged_task<std::vector<Frame>()> job([&st] { return Frames(st); });
    auto result = job.get_future();
    {
      std::lock_guard lock(mu_);
      if (!started_) {
        std::thread([this] { Loop(); }).detach();
        started_ = true;
      }
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  static std::vector<Frame> Frames(const boost::stacktrace::stacktrace& st) {
    std::vector<Frame> frames;
    bool past_logger = false;
    for (const auto& captured : st) {
      // Frames hold return addresses; one byte back lands on the call itself,
      // so the line shown is the call's line.
      auto addr = reinterpret_cast<std::uintptr_t>(captured.address());
      boost::stacktrace::frame f(reinterpret_cast<const void*>(addr - 1));
      std::string file = f.source_file();
      if (!past_logger) {
        if (IsLoggerFile(file) || file.empty()) continue;
        past_logger = true;
      }
      frames.push_back({f.name(), std::move(file), f.source_line()});
    }
    // The outermost frames are the C library's start-up (or thread start)
    // frames, which carry no source of ours; at least one is always dropped.
    size_t keep = frames.size();
    while (keep > 0 && !frames[keep - 1].file.starts_with('/')) --keep;
    if (keep == frames.size() && keep > 0) --keep;
    frames.resize(keep);
    return frames;
  }

  void Loop() {
    for (;;) {
      std::packaged_task<std::vector<Frame>()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::vector<Frame>()>> jobs_;
  bool started_ = false;
};

Symbolizer& TheSymbolizer() {
  static auto* s = new Symbolizer();  // lives as long as its detached thread
  return *s;
}

std::atomic<bool>& JsonLayout() {
  static std::atomic<bool> json{false};
  return json;
}

// The object key of the cluster whose task runs on this thread; empty outside
// a task.
thread_local std::string current_cluster;

// Log lines are read line by line, by readers that know more line ends
// than the line feed.
constexpr auto kQuoting = json::Quoting::kLineSafe;

// One entry as one JSON object on one line.
std::string JsonEntry(Level level, long long unix_millis, const std::source_location& loc,
                      std::string_view message, const std::vector<Frame>* frames) {
  std::string out = "{\"timestamp\":";
  json::AppendQuoted(out, internal::FormatTime(unix_millis), kQuoting);
  out += ",\"level\":";
  json::AppendQuoted(out, PlainLevel(level), kQuoting);
  out += ",\"caller\":";
  json::AppendQuoted(out, internal::Caller(loc.file_name(), loc.line()), kQuoting);
  out += ",\"message\":";
  json::AppendQuoted(out, message, kQuoting);
  if (!current_cluster.empty()) {
    out += ",\"cluster\":";
    json::AppendQuoted(out, current_cluster, kQuoting);
  }
  if (frames != nullptr) {
    out += ",\"stack\":[";
    for (size_t i = 0; i < frames->size(); ++i) {
      const Frame& f = (*frames)[i];
      if (i > 0) out += ',';
      out += "{\"function\":";
      json::AppendQuoted(out, f.name, kQuoting);
      out += ",\"file\":";
      json::AppendQuoted(out, f.file, kQuoting);
      fmt::format_to(std::back_inserter(out), ",\"line\":{}}}", f.line);
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

void Emit(const std::string& entry) {
  std::lock_guard lock(SinkMutex());
  if (CurrentSink()) {
    CurrentSink()(entry);
  } else {
    WriteAll(entry);
  }
}

[[gnu::noinline]] void WriteJson(Level level, const std::source_location& loc,
                                 std::string_view message) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::vector<Frame> frames;
  const bool with_stack = level == Level::Warn || level == Level::Error;
  if (with_stack) {
    boost::stacktrace::stacktrace st;
    frames = TheSymbolizer().Resolve(st);
  }
  Emit(JsonEntry(level, now, loc, message, with_stack ? &frames : nullptr));
}

}  // namespace

namespace internal {

std::string FormatTime(long long unix_millis) {
  time_t secs = static_cast<time_t>(unix_millis / 1000);
  int millis = static_cast<int>(unix_millis % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  fmt::format_to(std::back_inserter(out), ".{:03d}", millis);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    fmt::format_to(std::back_inserter(out), "{}{:02d}{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string Caller(std::string_view file, unsigned line) {
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  return fmt::format("{}:{}", file, line);
}

}  // namespace internal

void Write(Level level, const std::source_location& loc, std::string_view message) {
  if (!Configured().load(std::memory_order_acquire)) return;
  if (JsonLayout().load(std::memory_order_acquire)) return WriteJson(level, loc, message);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string entry = internal::FormatTime(now);
  entry.reserve(message.size() + 128);
  entry += '\t';
  entry += LevelText(level);
  entry += '\t';
  entry += internal::Caller(loc.file_name(), loc.line());
  entry += '\t';
  AppendEscaped(entry, message, /*in_entry=*/true);
  entry += '\n';
  if (level == Level::Warn || level == Level::Error) {
    boost::stacktrace::stacktrace st;
    std::string stack = TextStack(TheSymbolizer().Resolve(st));
    if (!stack.empty()) {
      entry += stack;
      entry += '\n';
    }
  }
  std::lock_guard lock(SinkMutex());
  if (CurrentSink()) {
    CurrentSink()(entry);
  } else {
    WriteAll(entry);
  }
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, /*in_entry=*/false);
  return out;
}

void Configure() {
  Configured().store(true, std::memory_order_release);
}

void SetSinkForTesting(Sink sink) {
  Configure();
  std::lock_guard lock(SinkMutex());
  CurrentSink() = std::move(sink);
}

void Flush() {}

void SetJsonLayout(bool json) {
  JsonLayout().store(json, std::memory_order_release);
}

void SetColour(bool colour) {
  Colour().store(colour, std::memory_order_release);
}

ClusterScope::ClusterScope(std::string object_key) : previous_(std::move(current_cluster)) {
  current_cluster = std::move(object_key);
}

ClusterScope::~ClusterScope() {
  current_cluster = std::move(previous_);
}

}  // namespace platform::log
