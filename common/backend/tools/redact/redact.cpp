#include "common/backend/tools/redact/redact.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tools::redact {

namespace {

struct Span {
  std::size_t begin, end;  // the secret's characters, quotes included
};

char low(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool separator(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == ';' || c == '&' || c == '?' || c == ',';
}

bool key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

bool secret_key(std::string key) {
  for (auto& c : key) c = low(c);
  static const char* exact[] = {"password", "pwd", "passwd", "pass", "sslpassword", "secret"};
  for (const char* e : exact)
    if (key == e) return true;
  auto ends = [&](std::string_view tail) {
    return key.size() >= tail.size() && key.compare(key.size() - tail.size(), tail.size(), tail) == 0;
  };
  return ends("password") || ends("passwd") || ends("secret") || ends("_pwd");
}

// key=value (or key:value) pairs whose key names a secret.
void key_value_secrets(std::string_view s, std::vector<Span>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!key_char(s[i]) || (i > 0 && !separator(s[i - 1]) && s[i - 1] != '{' && s[i - 1] != '(')) {
      ++i;
      continue;
    }
    std::size_t k = i;
    while (k < s.size() && key_char(s[k])) ++k;
    std::string key(s.substr(i, k - i));
    std::size_t eq = k;
    while (eq < s.size() && (s[eq] == ' ' || s[eq] == '\t')) ++eq;
    if (eq >= s.size() || (s[eq] != '=' && s[eq] != ':') || !secret_key(key)) {
      i = k;
      continue;
    }
    std::size_t start = eq + 1;
    while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
    std::size_t end = start;
    if (end < s.size() && (s[end] == '\'' || s[end] == '"' || s[end] == '{')) {
      char close = s[end] == '{' ? '}' : s[end];
      ++end;
      while (end < s.size()) {
        if (s[end] == close) {
          // ODBC doubles a closing brace inside a braced value.
          if (close == '}' && end + 1 < s.size() && s[end + 1] == '}') {
            end += 2;
            continue;
          }
          ++end;
          break;
        }
        end += (s[end] == '\\' && close != '}' && end + 1 < s.size()) ? 2 : 1;
      }
    } else {
      while (end < s.size() && !separator(s[end])) ++end;
    }
    if (end > start) out.push_back({start, end});
    i = std::max(end, k);
  }
}

// The password of user information: scheme://user:secret@..., or user:secret@tcp(...)/db.
void user_info_secret(std::string_view s, std::vector<Span>& out) {
  std::size_t begin = 0;
  std::size_t scheme = s.find("://");
  if (scheme != std::string_view::npos) begin = scheme + 3;
  // The last '@' before the host: a secret may itself hold '@', '/' or '?' when it was not encoded, so
  // take the last '@' of the text (masking too much is the safe side).
  std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at < begin) return;
  std::size_t colon = s.find(':', begin);
  if (colon == std::string_view::npos || colon > at) return;
  // Without a scheme, only the driver form (user part without blanks or '=') is user information.
  if (scheme == std::string_view::npos) {
    std::string_view user = s.substr(0, colon);
    if (user.find_first_of(" \t\r\n=;") != std::string_view::npos) return;
  }
  if (at > colon + 1) out.push_back({colon + 1, at});
}

std::vector<Span> merged(std::vector<Span> spans);

std::vector<Span> secrets(std::string_view s) {
  std::vector<Span> spans;
  key_value_secrets(s, spans);
  user_info_secret(s, spans);
  return merged(std::move(spans));
}

std::string masked(std::string_view s, const std::vector<Span>& spans) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (const auto& sp : spans) {
    out.append(s.substr(pos, sp.begin - pos));
    out.append(kMask);
    pos = sp.end;
  }
  out.append(s.substr(pos));
  return out;
}

// The parameters a client library echoes from the connection string it could not read: the text between
// double or single quotes (an unclosed quote runs to the end). Where such a fragment occurs in the
// connection string across one of its secrets, the fragment's characters that stand for the secret are
// masked, and nothing else.
void echoed_secrets(std::string_view text, std::string_view dsn_text, std::vector<Span>& out) {
  const auto dsn_secrets = secrets(dsn_text);
  if (dsn_secrets.empty()) return;
  auto mask_fragment = [&](std::size_t begin, std::size_t end) {
    std::string_view fragment = text.substr(begin, end - begin);
    if (fragment.empty()) return;
    for (std::size_t pos = dsn_text.find(fragment); pos != std::string_view::npos;
         pos = dsn_text.find(fragment, pos + 1)) {
      for (const auto& sp : dsn_secrets) {
        std::size_t from = std::max(sp.begin, pos), to = std::min(sp.end, pos + fragment.size());
        if (from < to) out.push_back({begin + (from - pos), begin + (to - pos)});
      }
    }
  };
  for (char quote : {'"', '\''}) {
    std::size_t open = text.find(quote);
    while (open != std::string_view::npos) {
      std::size_t close = text.find(quote, open + 1);
      mask_fragment(open + 1, close == std::string_view::npos ? text.size() : close);
      if (close == std::string_view::npos) break;
      open = text.find(quote, close + 1);
    }
  }
}

std::vector<Span> merged(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> out;
  for (const auto& sp : spans) {
    if (!out.empty() && sp.begin <= out.back().end) out.back().end = std::max(out.back().end, sp.end);
    else out.push_back(sp);
  }
  return out;
}

}  // namespace

std::string dsn(std::string_view s) { return masked(s, secrets(s)); }

std::string text_of(std::string_view text, std::string_view dsn_text) {
  // Only the secret's own places are masked, so the rest of the message reads as it came.
  std::vector<Span> spans = secrets(text);
  echoed_secrets(text, dsn_text, spans);
  return masked(text, merged(std::move(spans)));
}

}  // namespace tools::redact
