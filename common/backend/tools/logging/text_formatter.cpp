#include "common/backend/tools/logging/text_formatter.hpp"

#include <charconv>
#include <cmath>
#include <ctime>

namespace tools::logging {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 when invalid.
std::pair<int32_t, size_t> decode_utf8(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  int32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
  else return {-1, 1};
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

bool printable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return true;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (exp < -4 || exp >= 21) {
    std::string mant = sci.substr(0, epos);
    std::string es = sci.substr(epos + 1);
    char sign = es[0] == '-' ? '-' : '+';
    if (es[0] == '-' || es[0] == '+') es.erase(0, 1);
    while (es.size() > 2 && es[0] == '0') es.erase(0, 1);
    if (es.size() < 2) es = std::string("0") + es;
    return mant + "e" + sign + es;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void append_kv(std::string& b, std::string_view key, std::string_view value) {
  if (!b.empty()) b.push_back(' ');
  b.append(key);
  b.push_back('=');
  if (needs_quoting(value)) b.append(go_quote(value));
  else b.append(value);
}

}  // namespace

std::string go_quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decode_utf8(s, i);
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (printable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out.push_back(hex[(r >> 4) & 15]);
            out.push_back(hex[r & 15]);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

bool needs_quoting(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

std::string value_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return float_text(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string s = "[";
      bool first = true;
      for (auto& x : v) {
        if (!first) s.push_back(' ');
        first = false;
        s += value_text(x);
      }
      return s + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string s = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) s.push_back(' ');
        first = false;
        s += it.key() + ":" + value_text(it.value());
      }
      return s + "]";
    }
    default: return v.dump();
  }
}

std::string format_time(std::chrono::system_clock::time_point t, const std::string& layout, bool utc) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  if (utc) gmtime_r(&tt, &tm);
  else localtime_r(&tt, &tm);
  long off = utc ? 0 : tm.tm_gmtoff;
  std::string out;
  for (size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    if (c != '%' || i + 1 >= layout.size()) {
      out.push_back(c);
      continue;
    }
    char f = layout[++i];
    switch (f) {
      case 'Y': out += fmt::format("{:04d}", tm.tm_year + 1900); break;
      case 'm': out += fmt::format("{:02d}", tm.tm_mon + 1); break;
      case 'd': out += fmt::format("{:02d}", tm.tm_mday); break;
      case 'H': out += fmt::format("{:02d}", tm.tm_hour); break;
      case 'M': out += fmt::format("{:02d}", tm.tm_min); break;
      case 'S': out += fmt::format("{:02d}", tm.tm_sec); break;
      case 'f': out += fmt::format("{:03d}", static_cast<int>(ms)); break;
      case 'z':
        out += fmt::format("{}{:02d}{:02d}", off < 0 ? '-' : '+', std::labs(off) / 3600, std::labs(off) % 3600 / 60);
        break;
      case 'E':
        if (i + 1 < layout.size() && layout[i + 1] == 'z') {
          ++i;
          if (off == 0) out += "Z";
          else
            out +=
                fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', std::labs(off) / 3600, std::labs(off) % 3600 / 60);
        } else {
          out += "%E";
        }
        break;
      case '%': out.push_back('%'); break;
      default: out.push_back('%'); out.push_back(f);
    }
  }
  return out;
}

void FieldMap::move_clashes(Fields& data) const {
  for (const std::string* k : {&time, &msg, &level}) {
    auto it = data.find(*k);
    if (it == data.end()) continue;
    auto v = std::move(it->second);
    data.erase(it);
    data["fields." + *k] = std::move(v);
  }
}

Result<std::string> TextFormatter::format(const Entry& e) {
  // Fields named like a fixed key move to "fields.<key>".
  const Fields* data = &e.data;
  Fields moved;
  if (field_map.clashes(e.data)) {
    moved = e.data;
    field_map.move_clashes(moved);
    data = &moved;
  }
  std::string b;
  b.reserve(128 + data->size() * 24);
  if (!disable_timestamp) append_kv(b, field_map.time, format_time(e.time, timestamp_format, utc));
  append_kv(b, field_map.level, level_text(e.level));
  if (!e.message.empty()) append_kv(b, field_map.msg, e.message);
  for (auto& [k, v] : *data) {
    if (v.is_string()) append_kv(b, k, v.get_ref<const std::string&>());
    else append_kv(b, k, value_text(v));
  }
  b.push_back('\n');
  return b;
}

}  // namespace tools::logging
