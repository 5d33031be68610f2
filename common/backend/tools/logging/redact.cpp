#include "common/backend/tools/logging/redact.hpp"

#include <algorithm>
#include <array>

namespace tools::logging {

bool is_secret_name(std::string_view name) {
  std::string s(name);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::array<std::string_view, 9> words{"password", "passwd",  "secret", "token",      "authorization",
                                                     "cookie",   "api_key", "apikey", "private_key"};
  for (auto w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

std::string mask_url_credentials(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t sch = text.find("://", pos);
    if (sch == std::string_view::npos) break;
    size_t start = sch + 3;
    size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '"' && text[end] != '@') ++end;
    out.append(text.substr(pos, start - pos));
    if (end < text.size() && text[end] == '@') {
      std::string_view userinfo = text.substr(start, end - start);
      size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        out.append(userinfo.substr(0, colon));
        out.append(":***");
      } else {
        out.append(userinfo);
      }
      pos = end;
    } else {
      pos = start;
    }
  }
  out.append(text.substr(pos));
  return out;
}

namespace {
void redact_value(nlohmann::json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.find("://") != std::string::npos) v = mask_url_credentials(s);
  } else if (v.is_object()) {
    // A {Name, Value} pair (audit parameter) names its own secret.
    for (const char* nk : {"Name", "name"}) {
      auto n = v.find(nk);
      if (n != v.end() && n->is_string() && is_secret_name(n->get_ref<const std::string&>()))
        for (const char* vk : {"Value", "value"})
          if (v.contains(vk)) v[vk] = kRedacted;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (is_secret_name(it.key())) *it = kRedacted;
      else redact_value(*it);
    }
  } else if (v.is_array()) {
    for (auto& x : v) redact_value(x);
  }
}
}  // namespace

void redact_entry(Entry& e) {
  if (e.message.find("://") != std::string::npos) e.message = mask_url_credentials(e.message);
  for (auto& [k, v] : e.data) {
    if (is_secret_name(k)) v = kRedacted;
    else redact_value(v);
  }
}

}  // namespace tools::logging
