#include "datastore/records.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include <simdjson.h>

namespace datastore {

static_assert(kBodyPadding >= simdjson::SIMDJSON_PADDING);
static_assert(std::endian::native == std::endian::little, "StringEnd reads words");

std::optional<std::size_t> TableIndex(std::string_view name) {
  auto it = std::find(kRecordTables.begin(), kRecordTables.end(), name);
  if (it == kRecordTables.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kRecordTables.begin());
}

namespace {

bool IsLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A decimal number without sign or leading zeros, below a billion.
std::optional<std::uint32_t> Decimal(std::string_view text) {
  if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

}  // namespace

platform::Result<Origin> ParseOrigin(std::optional<std::string_view> run,
                                     std::optional<std::string_view> shard) {
  Origin origin;
  if (run) {
    // xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx, Y one of 8, 9, a, b (the variant).
    bool ok = run->size() == 36;
    for (std::size_t i = 0; ok && i < run->size(); ++i) {
      const char c = (*run)[i];
      ok = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : IsLowerHex(c);
    }
    if (!ok || (*run)[14] != '4' ||
        std::string_view("89ab").find((*run)[19]) == std::string_view::npos)
      return platform::Failf("{} must be a version 4 UUID in lower case", kRunIdHeader);
    origin.run = *run;
  }
  if (shard) {
    if (!run) return platform::Failf("{} comes only with {}", kShardHeader, kRunIdHeader);
    const auto slash = shard->find('/');
    auto index = Decimal(shard->substr(0, slash));
    auto count = slash == std::string_view::npos ? std::nullopt : Decimal(shard->substr(slash + 1));
    if (!index || !count || *index >= *count)
      return platform::Failf("{} must be I/N: shard I of N, I from 0 to N-1", kShardHeader);
    origin.shard = *shard;
  }
  return origin;
}

namespace {

// A refused name is shown only when it looks like a table name, so the
// answer never echoes arbitrary content.
std::string Shown(std::string_view name) {
  bool plain =
      !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
      });
  return plain ? fmt::format("\"{}\"", name) : std::string("(not shown)");
}

// Whether JSON text escapes a NUL character (\u0000), which PostgreSQL
// refuses in text and JSONB alike; refused on every backend for one behaviour.
bool HoldsNul(std::string_view json) {
  for (std::size_t at = json.find("\\u0000"); at != std::string_view::npos;
       at = json.find("\\u0000", at + 1)) {
    std::size_t slashes = 0;  // before this one: an odd number escape it
    while (slashes < at && json[at - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return true;
  }
  return false;
}

bool White(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Just past the closing quote of the string whose text starts at body[at].
// Eight bytes at a time: a loop over single bytes waits on each byte before
// it can place the next.
std::size_t StringEnd(std::string_view body, std::size_t at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  auto zero_bytes = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  for (;;) {
    while (at + 8 <= body.size()) {
      std::uint64_t word;
      std::memcpy(&word, body.data() + at, 8);
      const std::uint64_t hits =
          zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\'));
      if (hits != 0) {
        at += static_cast<std::size_t>(std::countr_zero(hits)) / 8;
        break;
      }
      at += 8;
    }
    if (body[at] == '"') return at + 1;
    at += body[at] == '\\' ? 2 : 1;
  }
}

// The end of the object that starts at body[at], just past its closing
// brace, in a body simdjson has accepted; white turns true when the object
// has white space outside its strings.
std::size_t ObjectEnd(std::string_view body, std::size_t at, bool& white) {
  int depth = 0;
  for (;;) {
    const char c = body[at++];
    if (c == '"') {
      at = StringEnd(body, at);
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return at;
    } else if (White(c)) {
      white = true;
    }
  }
}

// Copies valid JSON text to out without the white space between its tokens;
// returns the end of what it wrote.
char* WithoutWhite(std::string_view json, char* out) {
  for (std::size_t at = 0; at < json.size();) {
    const char c = json[at++];
    if (White(c)) continue;
    *out++ = c;
    if (c != '"') continue;
    for (char s = json[at++];; s = json[at++]) {
      *out++ = s;
      if (s == '"') break;
      if (s == '\\') *out++ = json[at++];
    }
  }
  return out;
}

// A fresh parser allocates about 14 bytes per body byte and faults in about
// 3 of them, which costs several times the parse itself; a few parsers are
// kept for the next bodies. Only small ones: an idle server keeps no large
// batch's memory (a kept parser holds at most about 45 MiB).
class Parsers {
 public:
  static constexpr std::size_t kKept = 2;
  static constexpr std::size_t kKeptCapacity = std::size_t{16} << 20;

  std::unique_ptr<simdjson::dom::parser> Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::make_unique<simdjson::dom::parser>();
    auto parser = std::move(idle_.back());
    idle_.pop_back();
    return parser;
  }

  void Give(std::unique_ptr<simdjson::dom::parser> parser) {
    if (parser->capacity() > kKeptCapacity) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < kKept) idle_.push_back(std::move(parser));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<simdjson::dom::parser>> idle_;
};

Parsers& ParserPool() {
  static Parsers pool;
  return pool;
}

// Lends a parser for one scope.
class Lease {
 public:
  Lease() : parser_(ParserPool().Take()) {}
  ~Lease() { ParserPool().Give(std::move(parser_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  simdjson::dom::parser* operator->() { return parser_.get(); }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
};

// Checks one record; its members looked up as by name (a repeated name
// counts where it first appears). Views point into the parser or the body.
platform::Status ReadRecord(simdjson::dom::element element, std::size_t index, Record& record) {
  simdjson::dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS)
    return platform::Failf("record {} is not a JSON object", index);
  std::optional<simdjson::dom::element> table_value;
  std::array<std::optional<simdjson::dom::element>, kSharedFields.size()> shared_values;
  for (const simdjson::dom::key_value_pair member : object) {
    if (member.key == schemas::kTableKey) {
      if (!table_value) table_value = member.value;
      continue;
    }
    for (std::size_t f = 0; f < kSharedFields.size(); ++f) {
      if (member.key != kSharedFields[f]) continue;
      if (!shared_values[f]) shared_values[f] = member.value;
      break;
    }
  }
  std::string_view name;
  if (!table_value || table_value->get_string().get(name) != simdjson::SUCCESS)
    return platform::Failf("record {} has no \"@table\" text", index);
  auto table = TableIndex(name);
  if (!table) return platform::Failf("record {}: unknown table {}", index, Shown(name));
  record.table = *table;
  for (std::size_t f = 0; f < kSharedFields.size(); ++f) {
    if (!shared_values[f]) continue;
    std::string_view text;
    if (shared_values[f]->get_string().get(text) != simdjson::SUCCESS)
      return platform::Failf("record {}: \"{}\" is not text", index, kSharedFields[f]);
    record.shared[f] = text;
  }
  if (!record.shared[0] || record.shared[0]->empty())
    return platform::Failf("record {} has no \"{}\"", index, kClusterField);
  return {};
}

}  // namespace

platform::Result<Batch> ParseBatch(std::string_view body) {
  return ParseBatch(body, false);
}

platform::Result<Batch> ParseBatch(std::string_view body, bool padded) {
  Lease parser;
  simdjson::dom::element doc;
  simdjson::error_code error;
  if (padded) {
    error = parser->parse(body.data(), body.size(), false).get(doc);
  } else {
    error = parser->parse(simdjson::padded_string(body)).get(doc);
  }
  if (error != simdjson::SUCCESS)
    return platform::Failf("the body is not valid JSON: {}", simdjson::error_message(error));
  simdjson::dom::array array;
  if (doc.get_array().get(array) != simdjson::SUCCESS)
    return platform::Fail("the body is not a JSON array of records");

  // The records' JSON is taken from the body itself: simdjson has checked
  // it, so a plain scan finds each object; only a record with white space
  // in it is copied, without that.
  Batch batch;
  batch.records.reserve(array.size());
  std::vector<std::size_t> white;  // records to copy
  std::size_t own_bytes = 0;       // what the batch's own text will hold
  std::size_t at = body.find('[');
  for (simdjson::dom::element element : array) {
    const std::size_t index = batch.records.size();
    Record& record = batch.records.emplace_back();
    if (auto st = ReadRecord(element, index, record); !st) return std::unexpected(st.error());
    for (const auto& text : record.shared) own_bytes += text ? text->size() : 0;
    at = body.find('{', at);
    bool has_white = false;
    const std::size_t end = ObjectEnd(body, at, has_white);
    record.json = body.substr(at, end - at);
    at = end;
    if (HoldsNul(record.json))
      return platform::Failf("record {} holds a NUL character, which cannot be stored", index);
    if (has_white) {
      white.push_back(index);
      own_bytes += record.json.size();
    }
  }

  // The shared fields' text lives in the parser, which goes back to the pool.
  if (own_bytes > 0) batch.text = std::make_unique_for_overwrite<char[]>(own_bytes);
  char* out = batch.text.get();
  for (Record& record : batch.records) {
    for (auto& text : record.shared) {
      if (!text) continue;
      if (!text->empty()) std::memcpy(out, text->data(), text->size());
      text = std::string_view(out, text->size());
      out += text->size();
    }
  }
  for (std::size_t index : white) {
    Record& record = batch.records[index];
    char* end = WithoutWhite(record.json, out);
    record.json = std::string_view(out, static_cast<std::size_t>(end - out));
    out = end;
  }

  std::optional<std::size_t> only_table;
  bool mixed = false;
  for (const Record& record : batch.records) {
    if (only_table && *only_table != record.table) mixed = true;
    only_table = record.table;
  }
  if (mixed) {
    batch.table = "mixed";
  } else if (only_table) {
    batch.table = kRecordTables[*only_table];
  }
  return batch;
}

}  // namespace datastore
