/*
 * Removes credentials from requests, query strings and JSON in two ways, by name and by value.
 * is_sensitive_key helps decide which names count; the redact functions replace what stands under
 * such names, while request_secrets collects the values themselves for scrub to erase wherever
 * they turn up in a text. Callers get new copies, and the request they pass in is left unchanged.
 */
#include "common/backend/tools/module/redact.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/backend/tools/http/message/headers.hpp"

namespace tools::module {

namespace {
std::string lower(std::string_view s) {
  // The cast to unsigned char is required: tolower is undefined for negative char values, which
  // non-ASCII bytes can be.
  std::string l(s);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "+" becomes a blank and "%41" becomes "A". An incomplete or non-hex escape such as "%4" or
    // "%zz" is kept as it stands, so stoi only sees two valid digits and cannot throw.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

template <class F>
void for_each_query_pair(std::string_view q, F f) {
  std::size_t start = 0;
  // start equals the size after a trailing "&", and that last empty part is reported too. "a=1&&b"
  // gives three calls and an empty query gives one, so redact_query can rebuild the text exactly.
  while (start <= q.size()) {
    auto amp = q.find('&', start);
    std::string_view part = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = part.find('=');
    f(part.substr(0, eq), eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1),
      eq != std::string_view::npos);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

void redact_json(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // The whole value goes, even an object or array, so nothing nested under a sensitive name
      // survives. Null stays, as it holds nothing to hide.
      if (is_sensitive_key(it.key()) && !it.value().is_null()) it.value() = kRedacted;
      else redact_json(it.value());
    }
  } else if (j.is_array()) {
    for (auto& e : j) redact_json(e);
  }
}
}  // namespace

// The logs' secret names, and share-link hashes (a hash opens the link like a password).
bool is_sensitive_key(std::string_view key) {
  // Decoding comes first, so "%74oken" is recognised as "token".
  std::string l = lower(percent_decode(key));
  return tools::logging::is_secret_name(l) || l.find("hash") != std::string::npos;
}

std::string redact_query(std::string_view raw_query) {
  std::string out;
  bool first = true;
  for_each_query_pair(raw_query, [&](std::string_view k, std::string_view v, bool has_eq) {
    if (!first) out += '&';
    first = false;
    out += k;
    if (has_eq) {
      out += '=';
      // "token=abc&x=1&flag" becomes "token=[REDACTED]&x=1&flag"; an empty value stays empty,
      // which shows that none was sent.
      out += is_sensitive_key(k) && !v.empty() ? kRedacted : v;
    }
  });
  return out;
}

http::Request redact_request(const http::Request& r) {
  http::Request c = r;
  http::Headers h;
  for (const auto& [name, value] : r.headers) {
    // Headers are rebuilt in order with add, so a repeated name keeps each of its entries.
    h.add(name, http::message::is_sensitive_header(name) || is_sensitive_key(name) ? std::string(kRedacted) : value);
  }
  c.headers = std::move(h);
  c.raw_query = redact_query(r.raw_query);
  auto q = r.target.find('?');
  // The target carries the query a second time, so it has to take the redacted one as well.
  if (q != std::string::npos) c.target = r.target.substr(0, q + 1) + c.raw_query;
  if (!c.body.empty()) c.body = std::string(kRedacted);
  return c;
}

std::string redact_json_text(std::string_view body) {
  try {
    auto j = nlohmann::json::parse(body);
    redact_json(j);
    // The text is written anew, so spacing and key order can differ from the body that was sent.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string(body);
  }
}

std::vector<std::string> request_secrets(const http::Request& r) {
  std::vector<std::string> out;
  auto add = [&](std::string_view v) {
    if (!v.empty()) out.emplace_back(v);
  };
  for (const auto& [name, value] : r.headers) {
    if (!http::message::is_sensitive_header(name) && !is_sensitive_key(name)) continue;
    add(value);
    // For "theme=dark; token=abcd1" this adds "dark" and "abcd1" beside the whole value, since a
    // cookie's value may appear in a text on its own.
    if (http::message::iequals(name, "cookie")) {
      std::string_view rest = value;
      while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view part = rest.substr(0, semi);
        if (auto eq = part.find('='); eq != std::string_view::npos) add(part.substr(eq + 1));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      }
    }
    // The credential after a scheme word ("Bearer <token>").
    std::string_view v = value;
    // Each word after the first is added: "Bearer abc" gives "abc". Doubled blanks give an empty
    // word, which add drops.
    for (auto sp = v.find(' '); sp != std::string_view::npos; sp = v.find(' ')) {
      v = v.substr(sp + 1);
      add(v.substr(0, v.find(' ')));
    }
  }
  for_each_query_pair(r.raw_query, [&](std::string_view k, std::string_view v, bool) {
    if (is_sensitive_key(k)) {
      add(v);
      // A text may show the value as sent or decoded, for example "a%2Bb" or "a+b", so both forms
      // are collected.
      add(percent_decode(v));
    }
  });
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;  // too short to tell from ordinary text
    // The search resumes behind the inserted marker; otherwise a secret that is itself part of the
    // marker would be found again without end.
    for (auto p = text.find(s); p != std::string::npos; p = text.find(s, p + kRedacted.size())) {
      text.replace(p, s.size(), kRedacted);
    }
  }
  return text;
}

}  // namespace tools::module
