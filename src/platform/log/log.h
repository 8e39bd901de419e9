// The process-wide logger: one tab-separated line of time, coloured level,
// caller and message on standard error; WARN and ERROR add the call stack.
// A message may hold text that a peer chose (the tool's output, a server's
// answer), so no line of an entry but its first may read as an entry: a line
// feed in a message goes on to a line that starts with a tab, and the other
// control characters and line ends are escaped as EscapeControl writes them.
#pragma once

#include <concepts>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/result.h"

namespace platform::log {

enum class Level { Debug, Info, Warn, Error };

// A format string that remembers where the logging call stands.
template <class... Args>
struct Format {
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval Format(const S& s, std::source_location l = std::source_location::current())
      : str(s), loc(l) {}
  fmt::format_string<Args...> str;
  std::source_location loc;
};

template <class S>
concept Text = std::same_as<std::remove_cvref_t<S>, std::string> ||
    std::same_as<std::remove_cvref_t<S>, std::string_view>;

// Writes one entry. Exposed for the templates below and for tests.
void Write(Level level, const std::source_location& loc, std::string_view message);

// Installs the logger. Entries made before it are dropped: start-up work
// runs before the command line is read and must not write log lines.
void Configure();

// Where entries go; standard error unless a test captures them. The sink is
// called once per entry, with the whole entry, under the logger's lock.
// Setting a sink configures the logger.
using Sink = std::function<void(std::string_view entry)>;
void SetSinkForTesting(Sink sink);

// With true, each entry is one JSON object on one line instead: "timestamp",
// "level", "caller", "message", "cluster" (the object key of the cluster
// whose task logs, when one does) and, for WARN and ERROR, "stack" as an
// array of frames. Bytes of a message that are not UTF-8 become U+FFFD;
// every line end is escaped, U+0085 included.
void SetJsonLayout(bool json);

// With false, the line layout writes the level without its colour sequence.
void SetColour(bool colour);

// Marks the entries of the calling thread, while it lives, as those of one
// cluster's task (the JSON layout names it; the line layout does not).
class ClusterScope {
 public:
  explicit ClusterScope(std::string object_key);
  ~ClusterScope();
  ClusterScope(const ClusterScope&) = delete;
  ClusterScope& operator=(const ClusterScope&) = delete;

 private:
  std::string previous_;
};

// Writes out whatever the logger holds. Entries are written as they come,
// so there is nothing to hold; kept for the run's final step.
void Flush();

#define OSTREL_LOG_LEVEL_FUNCS(Name, Lvl)                                                        \
  template <class... Args>                                                                       \
  [[gnu::noinline]] void Name(Format<std::type_identity_t<Args>...> f, Args&&... args) {         \
    Write(Lvl, f.loc, fmt::format(f.str, std::forward<Args>(args)...));                          \
  }                                                                                              \
  [[gnu::noinline]] inline void Name(const platform::Error& e,                                   \
                                     std::source_location l = std::source_location::current()) { \
    Write(Lvl, l, e.message());                                                                  \
  }                                                                                              \
  template <Text S>                                                                              \
  [[gnu::noinline]] void Name(const S& s,                                                        \
                              std::source_location l = std::source_location::current()) {        \
    Write(Lvl, l, s);                                                                            \
  }

OSTREL_LOG_LEVEL_FUNCS(Debug, Level::Debug)
OSTREL_LOG_LEVEL_FUNCS(Info, Level::Info)
OSTREL_LOG_LEVEL_FUNCS(Warn, Level::Warn)
OSTREL_LOG_LEVEL_FUNCS(Error, Level::Error)

#undef OSTREL_LOG_LEVEL_FUNCS

// Text that a peer chose (a server's error message, a fault string), made
// safe to put in an entry: control characters, C1 controls and the Unicode
// line and paragraph separators are written as escapes (\n, \x1b, \u0085), so
// that the text can never end its entry or start one of its own. Everything
// else, invalid UTF-8 included, is kept as it is.
std::string EscapeControl(std::string_view text);

namespace internal {
// The parts of one entry, exposed so tests can check the layout.
std::string FormatTime(long long unix_millis);
std::string Caller(std::string_view file, unsigned line);
}  // namespace internal

}  // namespace platform::log
