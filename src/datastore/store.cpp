/*
 * Picks the database for a connection text, keeps the passwords in that text out of messages, and
 * groups a batch's records into parts. SecretSpans finds where the secret values stand; ShownDB
 * replaces them in the text itself, while HideSecrets searches another message for their values.
 * OpenStore sends PostgreSQL URLs to one backend, passing its errors through HideSecrets, and
 * treats other texts as SQLite paths.
 */
#include "datastore/store.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "datastore/schema.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"

namespace datastore {

namespace {

constexpr std::string_view kMask = "xxxxx";

bool IsSpace(char c) {
  // The cast matters: a negative char passed to the ctype functions is undefined behaviour.
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// "password", "sslpassword", "PassWord", ...: libpq's secret parameters.
bool NamesSecret(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return lower.find("password") != std::string::npos;
}

// Where the secret values stand in db: [begin, end) offsets, in order.
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

Spans UrlSecrets(std::string_view url, std::size_t authority) {
  Spans spans;
  // find returns npos, the largest size_t, when there is no match, so min turns it into the end of
  // the text.
  const std::size_t query = std::min(url.find('?', authority), url.size());
  const std::size_t host_end = std::min(url.find('/', authority), query);
  // The last '@' before the host's end: a password may hold an unencoded '@'.
  const std::size_t at = url.substr(0, host_end).rfind('@');
  if (at != std::string_view::npos && at >= authority) {
    // The first ':' ends the user name. Without a password it is missing or stands after the '@',
    // as before a port, and nothing is recorded.
    const std::size_t colon = url.find(':', authority);
    if (colon < at) spans.emplace_back(colon + 1, at);
  }
  for (std::size_t start = query + 1; query < url.size() && start <= url.size();) {
    std::size_t end = std::min(url.find('&', start), url.size());
    std::string_view param = url.substr(start, end - start);
    std::size_t eq = param.find('=');
    // The name is decoded before the check, so "pass%77ord" counts as a password too.
    if (eq != std::string_view::npos &&
        NamesSecret(platform::strings::PercentDecode(param.substr(0, eq))))
      spans.emplace_back(start + eq + 1, end);
    start = end + 1;
  }
  return spans;
}

// key = value pairs as libpq reads them: a value is single-quoted (with \'
// and \\ inside) or runs to the next white space (backslash escapes too).
Spans KeyValueSecrets(std::string_view text) {
  // In "host=h password='a b' user=u" the span is [17, 20), without the quotes, and the scan goes
  // on at 21.
  Spans spans;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (!IsWordChar(text[i])) {
      ++i;
      continue;
    }
    const std::size_t key_start = i;
    while (i < n && IsWordChar(text[i])) ++i;
    std::string_view key = text.substr(key_start, i - key_start);
    std::size_t j = i;
    while (j < n && IsSpace(text[j])) ++j;
    // Here i already stands past the key, so continuing always makes progress.
    if (j >= n || text[j] != '=' || !NamesSecret(key)) continue;
    ++j;
    while (j < n && IsSpace(text[j])) ++j;
    const bool quoted = j < n && text[j] == '\'';
    if (quoted) ++j;
    const std::size_t value_start = j;
    while (j < n && (quoted ? text[j] != '\'' : !IsSpace(text[j]))) j += (text[j] == '\\' ? 2 : 1);
    // A backslash steps over two characters, so one at the very end of the text leaves j one past
    // it.
    j = std::min(j, n);
    spans.emplace_back(value_start, j);
    i = quoted && j < n ? j + 1 : j;
  }
  return spans;
}

Spans SecretSpans(std::string_view db) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (db.starts_with(scheme)) return UrlSecrets(db, scheme.size());
  }
  return KeyValueSecrets(db);
}

}  // namespace

// Relies on spans that are in order and do not overlap, or begin - copied would wrap around. The
// mask has a fixed length and so does not show the password's: "password=ab host=h" becomes
// "password=xxxxx host=h".
std::string ShownDB(std::string_view db) {
  std::string out;
  std::size_t copied = 0;
  for (const auto& [begin, end] : SecretSpans(db)) {
    out += db.substr(copied, begin - copied);
    out += kMask;
    copied = end;
  }
  out += db.substr(copied);
  return out;
}

std::string HideSecrets(std::string message, std::string_view db) {
  for (const auto& [begin, end] : SecretSpans(db)) {
    std::string_view raw = db.substr(begin, end - begin);
    std::string unescaped;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      unescaped += raw[i];
    }
    // A message may quote the value as typed, percent-decoded as from a URL, or with its
    // backslashes removed as from a key=value text, so all three forms are searched for.
    for (const std::string& secret :
         {std::string(raw), platform::strings::PercentDecode(raw), unescaped}) {
      // An empty text is found at every position, and the loop below would never end.
      if (secret.empty()) continue;
      // The search resumes after the mask; otherwise a password such as "x" would be found inside
      // it for ever.
      for (auto at = message.find(secret); at != std::string::npos;
           at = message.find(secret, at + kMask.size()))
        message.replace(at, secret.size(), kMask);
    }
  }
  return message;
}

namespace internal {

// Parts come in order of first appearance, and part_of[i] is the part of record i. Records of
// clusters A, A, B, A in one table give part_of 0, 0, 1, 0 and counts 3 and 1.
std::vector<Part> Parts(const Batch& batch, std::vector<std::uint32_t>& part_of) {
  using Key = std::tuple<std::size_t, std::string_view, std::string_view, std::string_view>;
  enum Field { kName = 0, kID = 1, kMgmt = 2, kInfraType = 4, kInfraID = 5 };
  // The enumerators are positions in kSharedFields; reordering that list stops the build here
  // instead of mixing up the fields.
  static_assert(kSharedFields[kName] == "clusterName" && kSharedFields[kID] == "clusterID" &&
                kSharedFields[kMgmt] == "mgmtClusterName" &&
                kSharedFields[kInfraType] == "infraType" && kSharedFields[kInfraID] == "infraID");
  std::vector<Part> parts;
  std::vector<Key> keys;
  std::map<Key, std::uint32_t> index;  // a body may name many clusters
  part_of.clear();
  part_of.reserve(batch.records.size());
  for (const Record& r : batch.records) {
    // An absent field and an empty one give the same key and so share a part.
    auto field = [&](Field f) { return r.shared[f].value_or(std::string_view()); };
    const Key key{r.table, field(kName), field(kID), field(kMgmt)};
    std::uint32_t at;
    if (!part_of.empty() && keys[part_of.back()] == key) {
      at = part_of.back();  // most batches are one table of one cluster
    } else if (auto it = index.find(key); it != index.end()) {
      at = it->second;
    } else {
      at = static_cast<std::uint32_t>(parts.size());
      index.emplace(key, at);
      keys.push_back(key);
      // The infrastructure type and id are not in the key, so a part keeps those of its first
      // record.
      parts.push_back(
          {r.table, field(kName), field(kID), field(kMgmt), field(kInfraType), field(kInfraID), 0});
    }
    ++parts[at].records;
    part_of.push_back(at);
  }
  return parts;
}

std::string UtcNow() {
  auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto micros = (now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

void LogUpgrade(std::string_view db, int from, double seconds) {
  // The connection text may hold a password, so it is logged only through ShownDB.
  platform::log::Info("upgraded the schema of {} from version {} to {} in {:.1f} s", ShownDB(db),
                      from, internal::kSchemaVersion, seconds);
}

}  // namespace internal

// The mode matters only for SQLite; PostgreSQL is opened without it.
platform::Result<std::unique_ptr<Store>> OpenStore(const std::string& db, OpenMode mode) {
  if (db.starts_with("postgresql://") || db.starts_with("postgres://")) {
    auto store = OpenPostgreSQL(db);
    if (!store) return platform::Fail(HideSecrets(store.error().message(), db));
    return store;
  }
  return OpenSQLite(db, mode);
}

}  // namespace datastore
