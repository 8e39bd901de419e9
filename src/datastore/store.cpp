#include "datastore/store.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace datastore {

namespace {

constexpr std::string_view kMask = "xxxxx";

bool IsSpace(char c) {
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

std::string PercentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Where the secret values stand in db: [begin, end) offsets, in order.
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

Spans UrlSecrets(std::string_view url, std::size_t authority) {
  Spans spans;
  const std::size_t query = std::min(url.find('?', authority), url.size());
  const std::size_t host_end = std::min(url.find('/', authority), query);
  // The last '@' before the host's end: a password may hold an unencoded '@'.
  const std::size_t at = url.substr(0, host_end).rfind('@');
  if (at != std::string_view::npos && at >= authority) {
    const std::size_t colon = url.find(':', authority);
    if (colon < at) spans.emplace_back(colon + 1, at);
  }
  for (std::size_t start = query + 1; query < url.size() && start <= url.size();) {
    std::size_t end = std::min(url.find('&', start), url.size());
    std::string_view param = url.substr(start, end - start);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && NamesSecret(PercentDecode(param.substr(0, eq))))
      spans.emplace_back(start + eq + 1, end);
    start = end + 1;
  }
  return spans;
}

// key = value pairs as libpq reads them: a value is single-quoted (with \'
// and \\ inside) or runs to the next white space (backslash escapes too).
Spans KeyValueSecrets(std::string_view text) {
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
    if (j >= n || text[j] != '=' || !NamesSecret(key)) continue;
    ++j;
    while (j < n && IsSpace(text[j])) ++j;
    const bool quoted = j < n && text[j] == '\'';
    if (quoted) ++j;
    const std::size_t value_start = j;
    while (j < n && (quoted ? text[j] != '\'' : !IsSpace(text[j]))) j += (text[j] == '\\' ? 2 : 1);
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
    for (const std::string& secret : {std::string(raw), PercentDecode(raw), unescaped}) {
      if (secret.empty()) continue;
      for (auto at = message.find(secret); at != std::string::npos;
           at = message.find(secret, at + kMask.size()))
        message.replace(at, secret.size(), kMask);
    }
  }
  return message;
}

platform::Result<std::unique_ptr<Store>> OpenStore(const std::string& db, OpenMode mode) {
  if (db.starts_with("postgresql://") || db.starts_with("postgres://")) {
    auto store = OpenPostgreSQL(db);
    if (!store) return platform::Fail(HideSecrets(store.error().message(), db));
    return store;
  }
  return OpenSQLite(db, mode);
}

}  // namespace datastore
