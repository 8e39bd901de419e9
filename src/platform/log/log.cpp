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

std::string_view LevelText(Level level) {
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

// One entry as one JSON object on one line.
std::string JsonEntry(Level level, long long unix_millis, const std::source_location& loc,
                      std::string_view message, const std::vector<Frame>* frames) {
  std::string out = "{\"timestamp\":";
  json::AppendQuoted(out, internal::FormatTime(unix_millis));
  out += ",\"level\":";
  json::AppendQuoted(out, PlainLevel(level));
  out += ",\"caller\":";
  json::AppendQuoted(out, internal::Caller(loc.file_name(), loc.line()));
  out += ",\"message\":";
  json::AppendQuoted(out, message);
  if (!current_cluster.empty()) {
    out += ",\"cluster\":";
    json::AppendQuoted(out, current_cluster);
  }
  if (frames != nullptr) {
    out += ",\"stack\":[";
    for (size_t i = 0; i < frames->size(); ++i) {
      const Frame& f = (*frames)[i];
      if (i > 0) out += ',';
      out += "{\"function\":";
      json::AppendQuoted(out, f.name);
      out += ",\"file\":";
      json::AppendQuoted(out, f.file);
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
  entry += '\t';
  entry += LevelText(level);
  entry += '\t';
  entry += internal::Caller(loc.file_name(), loc.line());
  entry += '\t';
  entry += message;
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
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", next(1));
      ++i;
    } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", 0x2000 + (next(2) - 0x80));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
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

ClusterScope::ClusterScope(std::string object_key) : previous_(std::move(current_cluster)) {
  current_cluster = std::move(object_key);
}

ClusterScope::~ClusterScope() {
  current_cluster = std::move(previous_);
}

}  // namespace platform::log
