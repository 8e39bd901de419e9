// Proxy selection from the environment, with the rules that Kubernetes
// tooling (written in Go) applies, so that one environment behaves the same
// for every tool of a fleet.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/url.h"
#include "platform/strings/strings.h"

namespace platform::http {
namespace {

// The first non-empty of NAME and name.
std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

using platform::strings::Lower;
using platform::strings::Trim;

// An address in 16 bytes; IPv4 in its IPv4-mapped IPv6 form, so that both
// spellings of one address compare equal.
using Ip = std::array<unsigned char, 16>;

std::optional<Ip> ParseIp(std::string_view text) {
  std::string s(text);
  Ip ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool IsV4(const Ip& ip) {
  static constexpr std::array<unsigned char, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kPrefix.begin(), kPrefix.end(), ip.begin());
}

bool IsLoopback(const Ip& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  static constexpr Ip kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

struct Cidr {
  Ip base;
  int bits;  // counted in the 128-bit form

  bool Contains(const Ip& ip) const {
    for (int i = 0; i < bits; ++i) {
      int byte = i / 8;
      int mask = 0x80 >> (i % 8);
      if ((ip[static_cast<std::size_t>(byte)] & mask) !=
          (base[static_cast<std::size_t>(byte)] & mask)) {
        return false;
      }
    }
    return true;
  }
};

std::optional<Cidr> ParseCidr(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  if (!ip || len.empty() || len.size() > 3 ||
      !std::ranges::all_of(len, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int bits = std::stoi(std::string(len));
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, v4 ? bits + 96 : bits};
}

// host and port of "host:port" or "[v6]:port"; nullopt when the text has no
// port or too many colons.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{s.substr(1, close - 1), s.substr(close + 2)};
  }
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

struct NoProxy {
  bool all = false;
  struct IpRule {
    Ip ip;
    std::string port;
  };
  struct DomainRule {
    std::string suffix;  // with its leading dot
    std::string port;
    bool match_host;  // the entry had no leading dot: the domain itself matches too
  };
  std::vector<Cidr> cidrs;
  std::vector<IpRule> ips;
  std::vector<DomainRule> domains;

  explicit NoProxy(std::string_view list) {
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string entry = Lower(Trim(list.substr(0, comma)));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (entry.empty()) continue;
      if (entry == "*") {
        all = true;
        return;
      }
      if (auto cidr = ParseCidr(entry)) {
        cidrs.push_back(*cidr);
        continue;
      }
      std::string_view host = entry;
      std::string_view port;
      if (auto hp = SplitHostPort(entry)) {
        if (hp->first.empty()) continue;  // malformed: no host
        host = hp->first;
        port = hp->second;
      }
      if (auto ip = ParseIp(host)) {
        ips.push_back({*ip, std::string(port)});
        continue;
      }
      if (host.starts_with("*.")) host.remove_prefix(1);
      if (host.empty()) continue;
      bool match_host = host.front() != '.';
      domains.push_back({match_host ? "." + std::string(host) : std::string(host),
                         std::string(port), match_host});
    }
  }

  bool Matches(const std::string& host, const std::string& port) const {
    if (all) return true;
    if (auto ip = ParseIp(host)) {
      for (const auto& c : cidrs) {
        if (c.Contains(*ip)) return true;
      }
      for (const auto& r : ips) {
        if (r.ip == *ip && (r.port.empty() || r.port == port)) return true;
      }
    }
    for (const auto& d : domains) {
      bool hit = host.ends_with(d.suffix) ||
                 (d.match_host && std::string_view(host) == d.suffix.substr(1));
      if (hit && (d.port.empty() || d.port == port)) return true;
    }
    return false;
  }
};

}  // namespace

std::string ProxyFor(std::string_view url) {
  auto parts = internal::ParseUrl(url);
  if (!parts) return {};
  std::string proxy;
  if (parts->scheme == "https") {
    proxy = Env("HTTPS_PROXY", "https_proxy");
  } else if (parts->scheme == "http") {
    // Under CGI, HTTP_PROXY may come from a client's "Proxy:" header.
    const char* cgi = std::getenv("REQUEST_METHOD");
    if (cgi == nullptr || *cgi == '\0') proxy = Env("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return {};

  if (parts->host == "localhost") return {};
  if (auto ip = ParseIp(parts->host); ip && IsLoopback(*ip)) return {};
  if (NoProxy(Env("NO_PROXY", "no_proxy")).Matches(parts->host, parts->port)) return {};

  // A value without a scheme ("proxy:3128") is an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace platform::http
