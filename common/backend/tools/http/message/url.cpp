/*
 * Converts between raw text and its URL forms: percent coding, query strings, joined addresses and
 * cleaned paths. Parsing splits on the separators before it decodes, and encoding escapes keys and
 * values before it joins them, so an escaped & or = inside a value is not mistaken for a
 * separator. Everything works byte by byte, without regard to the text's encoding.
 */
#include "common/backend/tools/http/message/url.hpp"

#include <vector>

namespace tools::http::message {

namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr char kHex[] = "0123456789ABCDEF";
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%2" has size 2, so 0 + 2 >= 2 fails it, while "%20"
      // passes with 2 < 3.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string query_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  // The bytes are unsigned so that c >> 4 stays within 0 to 15 for bytes above 127; 0xC3 gives the
  // digits C and 3.
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Escapes '/' too, so the argument stays a single path segment. A space becomes %20, since '+' is
// kept as a literal plus here.
std::string path_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (unsigned char c : s) {
    bool keep =
        unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

QueryValues parse_query(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Without '=', eq is npos and the whole pair is the key. With several, the first one splits,
    // so "a=b=c" gives "b=c" as the value.
    auto k = percent_decode(pair.substr(0, eq), true);
    auto v = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!k || !v) continue;
    out[*k].push_back(std::move(*v));
  }
  return out;
}

std::string encode_query(const QueryValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    std::string ek = query_escape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += ek;
      out.push_back('=');
      out += query_escape(v);
    }
  }
  return out;
}

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::size_t lead = 0;
  while (lead < path.size() && path[lead] == '/') ++lead;
  path.remove_prefix(lead);
  std::string out(base);
  if (path.empty()) {
    if (out.find("://") != std::string::npos && out.find('/', out.find("://") + 3) == std::string::npos) {
      out.push_back('/');
    }
    return out;
  }
  // A query or fragment attaches directly: "/a" and "?x=1" give "/a?x=1".
  if (path.front() != '?' && path.front() != '#') out.push_back('/');
  out.append(path);
  return out;
}

std::string clean_path(std::string_view p) {
  bool trailing = !p.empty() && p.back() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // At the root there is nothing left to drop, so "/a/../../etc" becomes "/etc" and cannot
      // climb higher.
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out.push_back('/');
    out.append(s);
  }
  // Comes before the trailing slash is added, so a path that cancels out, such as "/a/../", gives
  // "/" and not an extra slash.
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

}  // namespace tools::http::message
