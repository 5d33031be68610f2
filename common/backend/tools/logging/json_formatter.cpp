#include "common/backend/tools/logging/json_formatter.hpp"

#include <cmath>

namespace tools::logging {

namespace {
std::optional<std::string> unsupported(const nlohmann::json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return "json: unsupported value: NaN";
    if (std::isinf(d)) return d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
  } else if (v.is_structured()) {
    for (auto& x : v)
      if (auto e = unsupported(x)) return e;
  }
  return std::nullopt;
}
}  // namespace

Result<std::string> marshal_json(const nlohmann::json& v) {
  if (auto e = unsupported(v)) return tools::platform::fail(*e);
  std::string raw = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
  return out;
}

Result<std::string> JSONFormatter::format(const Entry& e) {
  Fields data = e.data;
  field_map.move_clashes(data);
  nlohmann::json obj = nlohmann::json::object();
  for (auto& [k, v] : data) obj[k] = std::move(v);
  if (!disable_timestamp) obj[field_map.time] = format_time(e.time, timestamp_format, utc);
  obj[field_map.msg] = e.message;
  obj[field_map.level] = level_text(e.level);
  auto s = marshal_json(obj);
  if (!s) return tools::platform::fail(Error(fmt::format("failed to marshal fields to JSON, {}", s.error().what())));
  s->push_back('\n');
  return s;
}

}  // namespace tools::logging
