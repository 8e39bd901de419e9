// Client configuration: kubeconfig files merged as kubectl merges them, the
// in-cluster service account, and the user's own kubeconfig.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "platform/kube/internal.h"
#include "platform/kube/kube.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"

namespace platform::kube {

namespace fs = std::filesystem;
namespace plog = platform::log;

namespace {

constexpr std::string_view kExecExtension = "client.authentication.k8s.io/exec";

// A named cluster, user or context, with the folder its relative paths
// belong to.
struct Entry {
  YAML::Node node;
  std::string dir;
};

struct Merged {
  std::map<std::string, Entry> clusters;
  std::map<std::string, Entry> users;
  std::map<std::string, Entry> contexts;
  std::string current_context;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Reads a whole file; nullopt when it does not exist.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<std::string>();
  if (fs::is_directory(path, ec)) return Failf("\"{}\" is a directory", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("unable to read \"{}\": {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Failf("unable to read \"{}\"", path);
  return std::optional<std::string>(ss.str());
}

Result<std::string> ReadFileBytes(const std::string& path) {
  auto bytes = ReadFileIfExists(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return Failf("unable to read \"{}\": no such file", path);
  return std::move(**bytes);
}

std::string Resolve(const std::string& path, const std::string& dir) {
  if (path.empty() || dir.empty() || fs::path(path).is_absolute()) return path;
  return (fs::path(dir) / path).lexically_normal().string();
}

// The plain scalars that a YAML 1.1 reader (the tool's) takes for a boolean,
// a null, an infinity or a number, where ours reads text: the words below,
// and integers (decimal, 0x, 0o, 0b, leading-zero octal) or decimal floats,
// with an optional sign and underscores anywhere. A few that such a reader
// still keeps as text (1e999) count too.
bool Yaml11NonText(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "y",     "Y",     "yes",   "Yes",   "YES",   "n",     "N",    "no",   "No",   "NO",
      "true",  "True",  "TRUE",  "false", "False", "FALSE", "on",   "On",   "ON",   "off",
      "Off",   "OFF",   "~",     "null",  "Null",  "NULL",  ".inf", ".Inf", ".INF", "+.inf",
      "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",  ".NaN", ".NAN"};
  if (s.empty() || std::ranges::find(kWords, s) != std::end(kWords)) return true;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(s[0]) && s[0] != '+' && s[0] != '-' && s[0] != '.') return false;
  std::string t;
  std::ranges::copy_if(s, std::back_inserter(t), [](char c) { return c != '_'; });
  std::string_view v = t;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (v.size() > 2 && v[0] == '0') {
    const char base = static_cast<char>(v[1] | 0x20);
    const std::string_view digits = base == 'x'   ? "0123456789abcdefABCDEF"
                                    : base == 'o' ? "01234567"
                                    : base == 'b' ? "01"
                                                  : "";
    if (!digits.empty()) return v.substr(2).find_first_not_of(digits) == std::string_view::npos;
  }
  std::size_t i = 0;
  const auto run = [&] {
    const std::size_t from = i;
    while (i < v.size() && digit(v[i])) ++i;
    return i - from;
  };
  std::size_t mantissa = run();
  if (i < v.size() && v[i] == '.') {
    ++i;
    mantissa += run();
  }
  if (mantissa == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    if (run() == 0) return false;
  }
  return i == v.size();
}

// A scalar as text; empty when null. what names it in the error.
Result<std::string> TextOf(const YAML::Node& v, std::string_view what) {
  if (!v || v.IsNull()) return std::string();
  if (!v.IsScalar()) return Failf("{} must be a text", what);
  // Other readers would fail on it or read another value.
  if (v.Tag() == "?" && Yaml11NonText(v.Scalar())) {
    return Failf("{} must be a text: quote it, as YAML 1.1 reads it as a boolean or a number",
                 what);
  }
  return v.Scalar();
}

// Text of a scalar member; empty when absent or null.
Result<std::string> Text(const YAML::Node& map, const char* key) {
  return TextOf(map[key], key);
}

// Only a plain true or false (or yes, on, ...): a quoted one is text to
// other readers, which then fail.
Result<bool> Flag(const YAML::Node& map, const char* key) {
  const YAML::Node v = map[key];
  if (!v || v.IsNull()) return false;
  bool b = false;
  if (!v.IsScalar() || v.Tag() != "?" || !YAML::convert<bool>::decode(v, b))
    return Failf("{} must be true or false", key);
  return b;
}

// A name or key from a document as an error shows it: quoted and escaped,
// at most 64 bytes of it.
std::string Shown(std::string_view s) {
  constexpr std::size_t kMax = 64;
  return fmt::format("{:?}{}", s.substr(0, kMax), s.size() > kMax ? "..." : "");
}

// --- documents that readers could take differently ----------------------------
//
// The tool reads a Secret's kubeconfig with a YAML 1.1 reader, ours is YAML
// 1.2, and the two part ways on documents no kubeconfig writer emits: the
// last of a repeated key wins there and the first here, "<<" merges there,
// tags such as !!binary decode there, and U+0085, U+2028, U+2029 and a lone
// CR end a line (and with it a comment) there only. The data-only check must
// see what the tool will use, so a Secret's kubeconfig that holds any of
// these, or anchors, aliases and several documents, is refused. Operators'
// own files lose only what silently changes the meaning of a plain
// document: repeated keys and merge keys.

// Where a document stops being one that both readers take alike.
struct Ambiguity {
  std::string what;
};

std::string At(const YAML::Mark& mark) {
  return fmt::format("line {}, column {}", mark.line + 1, mark.column + 1);
}

// The code point of the UTF-8 sequence at s[i] and its length; length 0
// where no valid sequence starts.
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  const std::size_t len = lead < 0x80             ? 1
                          : (lead & 0xE0) == 0xC0 ? 2
                          : (lead & 0xF0) == 0xE0 ? 3
                          : (lead & 0xF8) == 0xF0 ? 4
                                                  : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  char32_t cp = len == 1 ? lead : lead & (0x7Fu >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool IsUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = DecodeUtf8(s, i).second;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// A block scalar header that keeps the final line breaks ("|+", ">2+"):
// the two readers end such a text differently at the end of the document.
// Found anywhere, a quoted text included, which costs no real kubeconfig.
bool KeepsFinalBreaks(std::string_view s, std::size_t i) {
  if (s[i] != '|' && s[i] != '>') return false;
  std::size_t k = i + 1;
  const auto digit = [&] { return k < s.size() && s[k] >= '1' && s[k] <= '9'; };
  if (digit()) ++k;
  if (k == s.size() || s[k] != '+') return false;
  ++k;
  if (digit()) ++k;
  return k == s.size() || std::string_view(" \t\r\n#").find(s[k]) != std::string_view::npos;
}

// Secret documents only: UTF-8 without control characters, lines ended by
// LF or CRLF, no block text that keeps its final line breaks. The other
// readers refuse the first two outright.
void CheckCharacters(std::string_view s) {
  std::size_t line = 1;
  std::size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < s.size()) {
    const auto [cp, len] = DecodeUtf8(s, i);
    if (len == 0) throw Ambiguity{fmt::format("text that is not UTF-8 (line {})", line)};
    if (cp == '\n') {
      ++line;
    } else if (cp == '\r') {
      if (i + 1 == s.size() || s[i + 1] != '\n') {
        throw Ambiguity{fmt::format("a carriage return without a line feed (line {})", line)};
      }
    } else if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
      throw Ambiguity{
          fmt::format("the character U+{:04X}, which ends a line for some readers only (line {})",
                      static_cast<std::uint32_t>(cp), line)};
    } else if ((cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp < 0xA0) || cp == 0xFEFF ||
               cp == 0xFFFE || cp == 0xFFFF) {
      throw Ambiguity{fmt::format("the control character U+{:04X} (line {})",
                                  static_cast<std::uint32_t>(cp), line)};
    } else if (KeepsFinalBreaks(s, i)) {
      throw Ambiguity{fmt::format("a block text that keeps its final line breaks (line {})", line)};
    }
    i += len;
  }
}

// Watches the parser's events; throws Ambiguity at the first node that
// readers could take differently. Its state is a stack of the open
// collections, never a recursion per level (the parser itself stops at a
// few hundred).
class OneMeaning final : public YAML::EventHandler {
 public:
  // secret: everything listed above; else repeated and merge keys only.
  explicit OneMeaning(bool secret) : secret_(secret) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents_ > 1 && secret_) throw Ambiguity{"a second document (" + At(mark) + ")"};
  }
  void OnDocumentEnd() override {}

  // Comes before the event of the node it names.
  void OnAnchor(const YAML::Mark& mark, const std::string& name) override {
    if (secret_) throw Ambiguity{fmt::format("the anchor {} ({})", Shown("&" + name), At(mark))};
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (secret_) throw Ambiguity{"an alias (" + At(mark) + ")"};
    if (KeyNext()) {
      // An alias of a text is that text as a key; one of a collection never
      // matches a member we read.
      if (auto it = anchored_.find(anchor); it != anchored_.end()) Key(mark, it->second);
    }
    Next();
  }
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    if (KeyNext() && secret_) throw Ambiguity{"an empty key (" + At(mark) + ")"};
    Next();
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    CheckTag(mark, tag, true);
    // yaml-cpp writes the escapes \N and \_ as single bytes, not as UTF-8.
    if (secret_ && !IsUtf8(value)) {
      throw Ambiguity{"a text that is not UTF-8 once unescaped (" + At(mark) + ")"};
    }
    if (anchor != YAML::NullAnchor) anchored_[anchor] = value;
    if (KeyNext()) {
      if (secret_ && tag == "?" && Yaml11NonText(value)) {
        throw Ambiguity{fmt::format("the key {}, a boolean or a number in YAML 1.1 ({})",
                                    Shown(value), At(mark))};
      }
      Key(mark, value);
    }
    Next();
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Open(mark, tag, false);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Open(mark, tag, true);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Collection {
    bool map = false;
    bool key_next = true;
    std::unordered_set<std::string> keys;
  };

  bool KeyNext() const { return !open_.empty() && open_.back().map && open_.back().key_next; }

  // After a whole node: in a mapping, a key is followed by its value.
  void Next() {
    if (!open_.empty() && open_.back().map) open_.back().key_next = !open_.back().key_next;
  }

  // A quoted scalar carries the non-specific tag "!", as does a plain one
  // written "! text"; both readers take either as text.
  void CheckTag(const YAML::Mark& mark, const std::string& tag, bool scalar) {
    if (!secret_) return;
    if (tag != "?" && !(scalar && tag == "!")) {
      throw Ambiguity{fmt::format("the tag {} ({})", Shown(tag), At(mark))};
    }
  }

  void Key(const YAML::Mark& mark, const std::string& key) {
    // Quoted, it is an ordinary key to the tool's reader, but one no writer
    // emits; refusing it too keeps the rule free of quoting.
    if (key == "<<") throw Ambiguity{"a merge key \"<<\" (" + At(mark) + ")"};
    if (!open_.back().keys.insert(key).second) {
      throw Ambiguity{fmt::format("a second key {} in one mapping ({})", Shown(key), At(mark))};
    }
  }

  void Open(const YAML::Mark& mark, const std::string& tag, bool map) {
    CheckTag(mark, tag, false);
    if (KeyNext() && secret_) throw Ambiguity{"a key that is a collection (" + At(mark) + ")"};
    open_.push_back(Collection{.map = map, .keys = {}});
  }

  void Close() {
    open_.pop_back();
    Next();
  }

  bool secret_;
  int documents_ = 0;
  std::vector<Collection> open_;
  std::map<YAML::anchor_t, std::string> anchored_;  // anchored texts, for aliases as keys
};

// Refuses a document that two readers could take differently; a document
// that does not parse fails as MergeDocument fails on it. name: the file, or
// where the bytes came from, in load errors; source: as in Build's errors.
Status CheckOneMeaning(std::string_view bytes, const std::string& name, const std::string& source,
                       bool secret) {
  try {
    if (secret) CheckCharacters(bytes);
    std::istringstream in{std::string(bytes)};
    YAML::Parser parser(in);
    OneMeaning handler(secret);
    // Every reader takes the first document; a second one is refused as it
    // starts. yaml-cpp can find empty documents without end in some broken
    // input, so it is never asked for more.
    if (parser.HandleNextDocument(handler) && secret) parser.HandleNextDocument(handler);
  } catch (const Ambiguity& a) {
    return Failf(ErrorCode::kRefusedByPolicy, "invalid configuration in {}: {} is refused: {}",
                 source, a.what,
                 secret ? "a kubeconfig from a Secret must mean one thing to every reader"
                        : "a kubeconfig must mean one thing to every reader");
  } catch (const YAML::DeepRecursion& e) {
    return Fail(fmt::format("error loading config file \"{}\": collections nested {} deep ({})",
                            name, e.depth(), At(e.mark)),
                ErrorCode::kParse);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("error loading config file \"{}\": {}", name, e.what()),
                ErrorCode::kParse);
  }
  return {};
}

// Adds the named entries of one section; the first file to name one wins.
// Within one file a name may appear once, as other readers require.
Status MergeSection(const YAML::Node& root, const char* section, const char* inner,
                    const std::string& dir, std::map<std::string, Entry>& into) {
  const YAML::Node list = root[section];
  if (!list || list.IsNull()) return {};
  if (!list.IsSequence()) return Failf("{} must be a list", section);
  std::set<std::string> names;
  for (const auto& item : list) {
    if (!item.IsMap()) return Failf("every entry of {} must be a mapping", section);
    auto name = Text(item, "name");
    if (!name) return std::unexpected(name.error());
    if (name->empty()) return Failf("an entry of {} has no name", section);
    if (!names.insert(*name).second) {
      return Failf("two entries of {} are named {}", section, Shown(*name));
    }
    YAML::Node body = item[inner];
    if (body && !body.IsNull() && !body.IsMap()) {
      return Failf("{} {:?}: {} must be a mapping", section, *name, inner);
    }
    into.try_emplace(*name, Entry{body ? body : YAML::Node(YAML::NodeType::Map), dir});
  }
  return {};
}

// name: the file's path, or a description of where the bytes came from.
Status MergeDocument(std::string_view bytes, const std::string& name, const std::string& dir,
                     Merged& merged) {
  auto fail = [&](const std::string& why) {
    return Fail(fmt::format("error loading config file \"{}\": {}", name, why), ErrorCode::kParse);
  };
  try {
    YAML::Node root = YAML::Load(std::string(bytes));
    if (!root || root.IsNull()) return {};
    if (!root.IsMap()) return fail("not a kubeconfig mapping");
    Status st = MergeSection(root, "clusters", "cluster", dir, merged.clusters);
    if (st) st = MergeSection(root, "users", "user", dir, merged.users);
    if (st) st = MergeSection(root, "contexts", "context", dir, merged.contexts);
    if (!st) return fail(st.error().message());
    if (merged.current_context.empty()) {
      auto current = Text(root, "current-context");
      if (!current) return fail(current.error().message());
      merged.current_context = *current;
    }
    return {};
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
}

// A file's bytes or its "-data" twin (base64); data wins over the file.
Result<std::string> FileOrData(const YAML::Node& map, const char* file_key, const char* data_key,
                               const std::string& dir) {
  auto data = Text(map, data_key);
  if (!data) return std::unexpected(data.error());
  if (!data->empty()) {
    // Line breaks may wrap the text; other readers refuse any other blank.
    std::string compact;
    for (char c : *data) {
      if (c != '\n' && c != '\r') compact += c;
    }
    auto bytes = platform::strings::DecodeBase64(compact);
    if (!bytes) return Failf("{}: {}", data_key, bytes.error().message());
    return bytes;
  }
  auto file = Text(map, file_key);
  if (!file) return std::unexpected(file.error());
  if (file->empty()) return std::string();
  auto bytes = ReadFileBytes(Resolve(*file, dir));
  if (!bytes) return Failf("{}: {}", file_key, bytes.error().message());
  return bytes;
}

// A plain (unquoted) scalar may be a boolean, null or a number in JSON.
std::string ScalarJson(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (node.Tag() != "!") {
    if (s == "true" || s == "false") return s;
    if (s == "null" || s == "~") return "null";
    char* end = nullptr;
    errno = 0;
    (void)std::strtod(s.c_str(), &end);
    if (!s.empty() && errno == 0 && end == s.c_str() + s.size() &&
        s.find_first_not_of("0123456789+-.eE") == std::string::npos) {
      return s;
    }
  }
  return internal::QuoteJson(s);
}

// Far more than the one environment variable that carries the extension can
// hold (128 KiB on Linux).
constexpr std::size_t kMaxExtensionJson = 1 << 20;

// YAML to JSON for the exec extension that plugins may be given, appended to
// out. An alias is written out in full where it stands: a collection that
// holds an alias of itself has no JSON form, and aliases of aliases can
// multiply the text without end; both fail. `open` holds the collections
// being written.
Status AppendJson(const YAML::Node& node, std::vector<YAML::Node>& open, std::string& out) {
  if (out.size() > kMaxExtensionJson) return Fail("it is larger than 1 MiB as JSON");
  switch (node.Type()) {
    case YAML::NodeType::Map:
    case YAML::NodeType::Sequence: {
      for (const auto& o : open) {
        if (o.is(node)) return Fail("it contains itself through an alias");
      }
      open.push_back(node);
      const bool map = node.IsMap();
      out += map ? '{' : '[';
      bool first = true;
      for (const auto& item : node) {
        if (!first) out += ',';
        first = false;
        if (map) out += internal::QuoteJson(item.first.Scalar()) + ":";
        const YAML::Node& value = map ? item.second : static_cast<const YAML::Node&>(item);
        if (auto st = AppendJson(value, open, out); !st) return st;
      }
      out += map ? '}' : ']';
      open.pop_back();
      return {};
    }
    case YAML::NodeType::Scalar:
      out += ScalarJson(node);
      return {};
    default:
      out += "null";
      return {};
  }
}

Result<ExecConfig> ParseExec(const YAML::Node& exec, const std::string& user,
                             const std::string& dir) {
  ExecConfig out;
  auto text = [&](const char* key, std::string& into) -> Status {
    auto v = Text(exec, key);
    if (!v) return std::unexpected(v.error());
    into = std::move(*v);
    return {};
  };
  Status st = text("command", out.Command);
  if (st) st = text("apiVersion", out.ApiVersion);
  if (st) st = text("interactiveMode", out.InteractiveMode);
  if (st) st = text("installHint", out.InstallHint);
  if (st) {
    auto b = Flag(exec, "provideClusterInfo");
    if (!b) return std::unexpected(b.error());
    out.ProvideClusterInfo = *b;
  }
  if (!st) return Failf("exec plugin of user \"{}\": {}", user, st.error().message());
  if (out.Command.empty()) return Failf("exec plugin of user \"{}\": command is empty", user);
  // A relative command with a folder in it belongs to the kubeconfig's folder.
  if (out.Command.find('/') != std::string::npos) out.Command = Resolve(out.Command, dir);
  if (out.ApiVersion != "client.authentication.k8s.io/v1" &&
      out.ApiVersion != "client.authentication.k8s.io/v1beta1") {
    return Failf("exec plugin of user \"{}\": unsupported apiVersion \"{}\"", user, out.ApiVersion);
  }
  if (out.InteractiveMode.empty()) {
    if (out.ApiVersion == "client.authentication.k8s.io/v1") {
      return Failf("exec plugin of user \"{}\": interactiveMode must be specified", user);
    }
    out.InteractiveMode = "IfAvailable";
  }
  if (out.InteractiveMode != "Never" && out.InteractiveMode != "IfAvailable" &&
      out.InteractiveMode != "Always") {
    return Failf("exec plugin of user \"{}\": invalid interactiveMode \"{}\"", user,
                 out.InteractiveMode);
  }
  if (const YAML::Node args = exec["args"]; args && !args.IsNull()) {
    if (!args.IsSequence()) return Failf("exec plugin of user \"{}\": args must be a list", user);
    for (const auto& a : args) {
      auto arg = TextOf(a, "every argument");
      if (!arg) return Failf("exec plugin of user \"{}\": {}", user, arg.error().message());
      out.Args.push_back(std::move(*arg));
    }
  }
  if (const YAML::Node env = exec["env"]; env && !env.IsNull()) {
    if (!env.IsSequence()) return Failf("exec plugin of user \"{}\": env must be a list", user);
    for (const auto& e : env) {
      if (!e.IsMap() || !e["name"]) {
        return Failf("exec plugin of user \"{}\": every env entry needs a name", user);
      }
      auto name = Text(e, "name");
      auto value = name ? Text(e, "value") : name;
      if (!value)
        return Failf("exec plugin of user \"{}\": env: {}", user, value.error().message());
      out.Env.emplace_back(std::move(*name), std::move(*value));
    }
  }
  return out;
}

Status FillCluster(const std::string& name, const Entry& entry, Config& cfg) {
  const YAML::Node& c = entry.node;
  auto server = Text(c, "server");
  if (!server) return std::unexpected(server.error());
  if (server->empty()) return Failf("no server found for cluster \"{}\"", name);
  cfg.Host = *server;
  auto insecure = Flag(c, "insecure-skip-tls-verify");
  if (!insecure) return std::unexpected(insecure.error());
  cfg.Insecure = *insecure;
  auto ca = FileOrData(c, "certificate-authority", "certificate-authority-data", entry.dir);
  if (!ca) return std::unexpected(ca.error());
  cfg.CAData = std::move(*ca);
  if (cfg.Insecure && !cfg.CAData.empty()) {
    return Failf(
        "cluster \"{}\": a certificate authority together with insecure-skip-tls-verify "
        "is not allowed",
        name);
  }
  auto sni = Text(c, "tls-server-name");
  if (!sni) return std::unexpected(sni.error());
  cfg.TLSServerName = *sni;
  auto proxy = Text(c, "proxy-url");
  if (!proxy) return std::unexpected(proxy.error());
  cfg.ProxyURL = *proxy;
  return {};
}

Status FillUser(const std::string& name, const Entry& entry, const YAML::Node& cluster,
                Config& cfg) {
  const YAML::Node& u = entry.node;
  if (const YAML::Node ap = u["auth-provider"]; ap && !ap.IsNull()) {
    std::string provider = ap.IsMap() && ap["name"] ? ap["name"].Scalar() : std::string();
    return Failf(
        "user \"{}\": the auth-provider \"{}\" is not supported; use an exec credential "
        "plugin instead",
        name, provider);
  }
  auto cert = FileOrData(u, "client-certificate", "client-certificate-data", entry.dir);
  if (!cert) return Failf("user \"{}\": {}", name, cert.error().message());
  auto key = FileOrData(u, "client-key", "client-key-data", entry.dir);
  if (!key) return Failf("user \"{}\": {}", name, key.error().message());
  if (cert->empty() != key->empty()) {
    return Failf("user \"{}\": a client certificate needs a client key and the other way round",
                 name);
  }
  cfg.CertData = std::move(*cert);
  cfg.KeyData = std::move(*key);
  Status st;
  auto text = [&](const char* k, std::string& into) {
    if (!st) return;
    auto v = Text(u, k);
    if (!v)
      st = Failf("user \"{}\": {}", name, v.error().message());
    else
      into = std::move(*v);
  };
  std::string token_file;
  text("token", cfg.BearerToken);
  text("tokenFile", token_file);
  text("username", cfg.Username);
  text("password", cfg.Password);
  if (!st) return st;
  if (!token_file.empty()) {
    cfg.BearerTokenFile = Resolve(token_file, entry.dir);
    // Checked now so that a wrong path fails at start-up, not at the first request.
    if (auto t = ReadFileBytes(cfg.BearerTokenFile); !t) {
      return Failf("user \"{}\": {}", name, t.error().message());
    }
  }
  const bool token = !cfg.BearerToken.empty() || !cfg.BearerTokenFile.empty();
  const bool basic = !cfg.Username.empty() || !cfg.Password.empty();
  const YAML::Node exec = u["exec"];
  const bool has_exec = exec && !exec.IsNull();
  if (int(token) + int(basic) + int(has_exec) > 1) {
    return Failf("user \"{}\": more than one authentication method (token, basic, exec) is set",
                 name);
  }
  if (has_exec) {
    if (!exec.IsMap()) return Failf("user \"{}\": exec must be a mapping", name);
    auto e = ParseExec(exec, name, entry.dir);
    if (!e) return std::unexpected(e.error());
    if (const YAML::Node exts = cluster["extensions"]; exts && exts.IsSequence()) {
      for (const auto& ext : exts) {
        if (ext.IsMap() && ext["name"] && ext["name"].Scalar() == kExecExtension) {
          std::vector<YAML::Node> open;
          std::string json;
          if (auto written = AppendJson(ext["extension"], open, json); !written) {
            return Failf("user \"{}\": the cluster's {} extension: {}", name, kExecExtension,
                         written.error().message());
          }
          e->ClusterConfigJson = std::move(json);
        }
      }
    }
    cfg.Exec = std::move(*e);
  }
  return {};
}

// Names the first entry that reaches beyond the document's own data.
Status CheckDataOnly(const Merged& merged, const KubeconfigPolicy& policy) {
  if (!policy.DataOnly) return {};
  constexpr std::string_view kWhy =
      "a kubeconfig from a Secret may hold only inline credentials (token, *-data)";
  auto set = [](const YAML::Node& map, const char* key) {
    const YAML::Node v = map[key];
    return v && !v.IsNull() && !(v.IsScalar() && v.Scalar().empty());
  };
  for (const auto& [name, entry] : merged.clusters) {
    if (set(entry.node, "certificate-authority")) {
      return Failf("cluster \"{}\": certificate-authority (a file) is refused: {}", name, kWhy);
    }
  }
  for (const auto& [name, entry] : merged.users) {
    for (const char* key : {"tokenFile", "client-certificate", "client-key"}) {
      if (set(entry.node, key)) {
        return Failf("user \"{}\": {} (a file) is refused: {}", name, key, kWhy);
      }
    }
    if (set(entry.node, "auth-provider")) {
      return Failf("user \"{}\": auth-provider is refused: {}", name, kWhy);
    }
    if (set(entry.node, "exec") && !policy.AllowExec) {
      return Failf("user \"{}\": exec is refused: {}; {}=1 allows exec plugins", name, kWhy,
                   kAllowKubeconfigExecVariable);
    }
  }
  return {};
}

Result<Config> Build(const Merged& merged, const std::string& source,
                     const std::string& context_override, const KubeconfigPolicy& policy = {}) {
  try {
    if (auto st = CheckDataOnly(merged, policy); !st) {
      return Failf(ErrorCode::kRefusedByPolicy, "invalid configuration in {}: {}", source,
                   st.error().message());
    }
  } catch (const YAML::Exception& e) {
    return Failf("invalid configuration in {}: {}", source, e.what());
  }
  const std::string context = context_override.empty() ? merged.current_context : context_override;
  if (context.empty()) {
    return Failf("invalid configuration in {}: current-context is not set", source);
  }
  auto ctx = merged.contexts.find(context);
  if (ctx == merged.contexts.end()) {
    return Failf("invalid configuration in {}: context \"{}\" does not exist", source, context);
  }
  Config cfg;
  try {
    const YAML::Node& c = ctx->second.node;
    auto cluster_name = Text(c, "cluster");
    auto user_name = Text(c, "user");
    auto ns = Text(c, "namespace");
    if (!cluster_name || !user_name || !ns) {
      return Failf("invalid configuration in {}: context \"{}\" is malformed", source, context);
    }
    cfg.Namespace = *ns;
    auto cluster = merged.clusters.find(*cluster_name);
    if (cluster == merged.clusters.end()) {
      return Failf("invalid configuration in {}: cluster \"{}\" of context \"{}\" does not exist",
                   source, *cluster_name, context);
    }
    if (auto st = FillCluster(cluster->first, cluster->second, cfg); !st) {
      return Failf("invalid configuration in {}: {}", source, st.error().message());
    }
    if (!user_name->empty()) {
      auto user = merged.users.find(*user_name);
      if (user == merged.users.end()) {
        return Failf("invalid configuration in {}: user \"{}\" of context \"{}\" does not exist",
                     source, *user_name, context);
      }
      if (auto st = FillUser(user->first, user->second, cluster->second.node, cfg); !st) {
        return Failf("invalid configuration in {}: {}", source, st.error().message());
      }
    }
  } catch (const YAML::Exception& e) {
    return Failf("invalid configuration in {}: {}", source, e.what());
  }
  return cfg;
}

Result<Config> InCluster(const std::string& dir) {
  const std::string host = Env("KUBERNETES_SERVICE_HOST");
  const std::string port = Env("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return Fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  Config cfg;
  cfg.Host = host.find(':') != std::string::npos ? fmt::format("https://[{}]:{}", host, port)
                                                 : fmt::format("https://{}:{}", host, port);
  cfg.BearerTokenFile = (fs::path(dir) / "token").string();
  if (auto token = ReadFileBytes(cfg.BearerTokenFile); !token) {
    return Failf("unable to load in-cluster configuration: {}", token.error().message());
  }
  auto ca = ReadFileBytes((fs::path(dir) / "ca.crt").string());
  if (!ca) return Failf("unable to load in-cluster configuration: {}", ca.error().message());
  cfg.CAData = std::move(*ca);
  if (auto ns = ReadFileIfExists((fs::path(dir) / "namespace").string()); ns && *ns) {
    cfg.Namespace = **ns;
  }
  return cfg;
}

Result<std::string> HomeDir() {
  if (std::string home = Env("HOME"); !home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return Fail("unable to find the home directory: HOME is not set and the user is unknown");
  }
  return std::string(found->pw_dir);
}

Result<Config> FromFile(const std::string& path, const std::string& context,
                        const KubeconfigPolicy& policy = {}) {
  auto bytes = ReadFileBytes(path);
  if (!bytes) return Failf("error loading config file \"{}\": {}", path, bytes.error().message());
  const std::string source = fmt::format("\"{}\"", path);
  if (auto st = CheckOneMeaning(*bytes, path, source, policy.DataOnly); !st) {
    return std::unexpected(st.error());
  }
  Merged merged;
  const std::string dir = fs::absolute(path).parent_path().string();
  if (auto st = MergeDocument(*bytes, path, dir, merged); !st) return std::unexpected(st.error());
  return Build(merged, source, context, policy);
}

}  // namespace

Result<Config> ConfigFromKubeconfig(std::string_view bytes, const KubeconfigPolicy& policy) {
  const std::string name = "<kubeconfig bytes>";
  const std::string source = "kubeconfig";
  if (auto st = CheckOneMeaning(bytes, name, source, policy.DataOnly); !st) {
    return std::unexpected(st.error());
  }
  Merged merged;
  if (auto st = MergeDocument(bytes, name, "", merged); !st) return std::unexpected(st.error());
  return Build(merged, source, "", policy);
}

Result<Config> ConfigFromKubeconfigFile(const std::string& path, const std::string& context,
                                        const KubeconfigPolicy& policy) {
  return FromFile(path, context, policy);
}

Result<Config> LoadConfig(const LoadOptions& options) {
  if (const std::string list = Env("KUBECONFIG"); !list.empty()) {
    Merged merged;
    std::set<std::string> seen;
    std::size_t loaded = 0;
    std::string_view rest = list;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string path(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (path.empty() || !seen.insert(path).second) continue;
      auto bytes = ReadFileIfExists(path);
      if (!bytes) {
        return Failf("error loading config file \"{}\": {}", path, bytes.error().message());
      }
      if (!*bytes) {
        plog::Debug("kubeconfig {} does not exist; skipped", path);
        continue;
      }
      if (auto st = CheckOneMeaning(**bytes, path, fmt::format("\"{}\"", path), false); !st) {
        return std::unexpected(st.error());
      }
      const std::string dir = fs::absolute(path).parent_path().string();
      if (auto st = MergeDocument(**bytes, path, dir, merged); !st) {
        return std::unexpected(st.error());
      }
      ++loaded;
    }
    if (loaded == 0) {
      return Failf("invalid configuration: none of the files in KUBECONFIG ({}) exists", list);
    }
    return Build(merged, fmt::format("KUBECONFIG ({})", list), "");
  }

  auto in_cluster = InCluster(options.ServiceAccountDir);
  if (in_cluster) return in_cluster;
  plog::Debug("not using the in-cluster configuration: {}", in_cluster.error().message());

  auto home = HomeDir();
  if (!home) return std::unexpected(home.error());
  const std::string path = (fs::path(*home) / ".kube" / "config").string();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return Failf("could not locate a kubeconfig: KUBECONFIG is not set, {}, and {} does not exist",
                 in_cluster.error().message(), path);
  }
  return FromFile(path, "");
}

}  // namespace platform::kube
