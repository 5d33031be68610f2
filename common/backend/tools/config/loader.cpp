#include "common/backend/tools/config/loader.hpp"

#include "common/backend/tools/redact/redact.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <variant>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace tools::config {

using nlohmann::json;
using tools::platform::fail;

namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}
std::string upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::unexpected<tools::platform::Error> syntax(std::string_view text) {
  return fail(fmt::format("parsing \"{}\": invalid syntax", text));
}
std::unexpected<tools::platform::Error> range(std::string_view text) {
  return fail(fmt::format("parsing \"{}\": value out of range", text));
}

// Digits after the sign: 0x hexadecimal, a leading 0 octal, else decimal. nullopt: bad syntax;
// the flag tells an overflow of 64 bits.
std::optional<unsigned long long> magnitude(std::string_view d, bool& overflow) {
  overflow = false;
  int base = 10;
  if (d.size() > 1 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
    base = 16;
    d.remove_prefix(2);
  } else if (d.size() > 1 && d[0] == '0') {
    base = 8;
    d.remove_prefix(1);
  }
  if (d.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : d) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    if (v > (std::numeric_limits<unsigned long long>::max() - static_cast<unsigned>(digit)) / base) overflow = true;
    v = v * base + static_cast<unsigned>(digit);
  }
  return v;
}

long long signed_max(int bits) { return bits >= 64 ? std::numeric_limits<long long>::max() : (1LL << (bits - 1)) - 1; }
unsigned long long unsigned_max(int bits) {
  return bits >= 64 ? std::numeric_limits<unsigned long long>::max() : (1ULL << bits) - 1;
}

using Value = std::variant<std::string, bool, long long, unsigned long long, std::vector<std::uint8_t>>;

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::kString: return "string";
    case Kind::kBool: return "bool";
    case Kind::kSigned: return "int";
    case Kind::kUnsigned: return "uint";
    case Kind::kBytes: return "bytes";
  }
  return "?";
}

const char* json_type(const json& j) {
  if (j.is_object()) return "map";
  if (j.is_array()) return "slice";
  return j.type_name();
}

Result<Value> convert_text(const Field& f, const std::string& text) {
  switch (f.kind) {
    case Kind::kString: return Value(text);
    case Kind::kBool: return Value(KV_TRY(parse_bool(text)));
    case Kind::kSigned: return Value(KV_TRY(parse_signed(text, f.bits)));
    case Kind::kUnsigned: return Value(KV_TRY(parse_unsigned(text, f.bits)));
    case Kind::kBytes: return Value(KV_TRY(parse_hex(text)));
  }
  return fail("unknown member kind");
}

std::string float_text(double d) { return fmt::format("{}", d); }

Result<Value> convert_json(const Field& f, const json& j) {
  if (j.is_string()) return convert_text(f, j.get<std::string>());
  auto unconvertible = [&]() {
    return fail(fmt::format("expected type '{}', got unconvertible type '{}', value: '{}'", kind_name(f.kind),
                            json_type(j), j.dump(-1, ' ', false, json::error_handler_t::replace)));
  };
  switch (f.kind) {
    case Kind::kString:
      if (j.is_boolean()) return Value(std::string(j.get<bool>() ? "true" : "false"));
      if (j.is_number_unsigned()) return Value(std::to_string(j.get<unsigned long long>()));
      if (j.is_number_integer()) return Value(std::to_string(j.get<long long>()));
      if (j.is_number_float()) return Value(float_text(j.get<double>()));
      return unconvertible();
    case Kind::kBool:
      if (j.is_boolean()) return Value(j.get<bool>());
      if (j.is_number()) return Value(j.get<double>() != 0);
      return unconvertible();
    case Kind::kSigned: {
      if (j.is_boolean()) return Value(static_cast<long long>(j.get<bool>()));
      std::string text = j.dump();
      long long lo = -signed_max(f.bits) - 1, hi = signed_max(f.bits);
      if (j.is_number_unsigned()) {
        auto v = j.get<unsigned long long>();
        if (v > static_cast<unsigned long long>(hi)) return range(text);
        return Value(static_cast<long long>(v));
      }
      if (j.is_number_integer()) {
        auto v = j.get<long long>();
        if (v < lo || v > hi) return range(text);
        return Value(v);
      }
      if (j.is_number_float()) {
        double d = j.get<double>();
        if (d != static_cast<double>(static_cast<long long>(d)))
          return fail(fmt::format("{} is not a whole number", text));
        if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) return range(text);
        return Value(static_cast<long long>(d));
      }
      return unconvertible();
    }
    case Kind::kUnsigned: {
      if (j.is_boolean()) return Value(static_cast<unsigned long long>(j.get<bool>()));
      std::string text = j.dump();
      if (j.is_number_unsigned()) {
        auto v = j.get<unsigned long long>();
        if (v > unsigned_max(f.bits)) return range(text);
        return Value(v);
      }
      if (j.is_number_integer()) return range(text);  // negative
      if (j.is_number_float()) {
        double d = j.get<double>();
        if (d < 0 || d != static_cast<double>(static_cast<unsigned long long>(d)))
          return fail(fmt::format("{} is not a whole number of at least 0", text));
        if (d > static_cast<double>(unsigned_max(f.bits))) return range(text);
        return Value(static_cast<unsigned long long>(d));
      }
      return unconvertible();
    }
    case Kind::kBytes:
      if (j.is_array()) {
        std::vector<std::uint8_t> out;
        for (const auto& e : j) {
          if (!e.is_number_integer() || e.get<long long>() < 0 || e.get<long long>() > 255) return unconvertible();
          out.push_back(static_cast<std::uint8_t>(e.get<long long>()));
        }
        return Value(std::move(out));
      }
      return unconvertible();
  }
  return unconvertible();
}

template <class T>
void store(void* p, const T& v) {
  *static_cast<T*>(p) = v;
}

Result<Value> check_port(Value v) {
  long long n = -1;
  std::string shown;
  if (auto* i = std::get_if<long long>(&v)) {
    n = *i;
    shown = std::to_string(*i);
  } else if (auto* u = std::get_if<unsigned long long>(&v)) {
    n = *u > 65535 ? -1 : static_cast<long long>(*u);
    shown = std::to_string(*u);
  } else if (auto* t = std::get_if<std::string>(&v)) {
    shown = *t;
    if (!t->empty() && t->size() <= 5 && std::all_of(t->begin(), t->end(), [](char c) { return c >= '0' && c <= '9'; }))
      n = std::stoll(*t);
  }
  if (n < 1 || n > 65535) return fail(fmt::format("port \"{}\" is outside 1-65535", shown));
  return v;
}

void apply(const Field& f, const Value& v) {
  switch (f.kind) {
    case Kind::kString: store(f.ptr, std::get<std::string>(v)); break;
    case Kind::kBool: store(f.ptr, std::get<bool>(v)); break;
    case Kind::kBytes: store(f.ptr, std::get<std::vector<std::uint8_t>>(v)); break;
    case Kind::kSigned: {
      long long x = std::get<long long>(v);
      switch (f.bits) {
        case 8: store(f.ptr, static_cast<std::int8_t>(x)); break;
        case 16: store(f.ptr, static_cast<std::int16_t>(x)); break;
        case 32: store(f.ptr, static_cast<std::int32_t>(x)); break;
        default: store(f.ptr, static_cast<std::int64_t>(x)); break;
      }
      break;
    }
    case Kind::kUnsigned: {
      unsigned long long x = std::get<unsigned long long>(v);
      switch (f.bits) {
        case 8: store(f.ptr, static_cast<std::uint8_t>(x)); break;
        case 16: store(f.ptr, static_cast<std::uint16_t>(x)); break;
        case 32: store(f.ptr, static_cast<std::uint32_t>(x)); break;
        default: store(f.ptr, static_cast<std::uint64_t>(x)); break;
      }
      break;
    }
  }
}

json current(const Field& f) {
  switch (f.kind) {
    case Kind::kString: return *static_cast<const std::string*>(f.ptr);
    case Kind::kBool: return *static_cast<const bool*>(f.ptr);
    case Kind::kBytes: return to_hex(*static_cast<const std::vector<std::uint8_t>*>(f.ptr));
    case Kind::kSigned:
      switch (f.bits) {
        case 8: return *static_cast<const std::int8_t*>(f.ptr);
        case 16: return *static_cast<const std::int16_t*>(f.ptr);
        case 32: return *static_cast<const std::int32_t*>(f.ptr);
        default: return *static_cast<const std::int64_t*>(f.ptr);
      }
    case Kind::kUnsigned:
      switch (f.bits) {
        case 8: return *static_cast<const std::uint8_t*>(f.ptr);
        case 16: return *static_cast<const std::uint16_t*>(f.ptr);
        case 32: return *static_cast<const std::uint32_t*>(f.ptr);
        default: return *static_cast<const std::uint64_t*>(f.ptr);
      }
  }
  return nullptr;
}

json masked(const Field& f, json v) {
  if (f.flags & kSecret) {
    bool empty = v.is_string() && v.get<std::string>().empty();
    return empty ? v : json(std::string(kMask));
  }
  if ((f.flags & kSecretDsn) && v.is_string()) return mask_dsn(v.get<std::string>());
  return v;
}

json lower_keys(const json& j) {
  if (j.is_object()) {
    json out = json::object();
    for (auto it = j.begin(); it != j.end(); ++it) out[lower(it.key())] = lower_keys(it.value());
    return out;
  }
  if (j.is_array()) {
    json out = json::array();
    for (const auto& e : j) out.push_back(lower_keys(e));
    return out;
  }
  return j;
}

json from_yaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      bool plain = n.Tag() != "!";
      if (plain && (s == "~" || s == "null" || s == "Null" || s == "NULL")) return nullptr;
      return s;  // typed by the member it lands in
    }
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& e : n) {
        json v = from_yaml(e);
        // A list of small numbers (a byte list) keeps its numbers.
        if (v.is_string()) {
          auto& s = v.get_ref<std::string&>();
          long long x = 0;
          auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
          if (ec == std::errc() && p == s.data() + s.size() && e.Tag() != "!") v = x;
        }
        out.push_back(std::move(v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : n) out[lower(kv.first.as<std::string>())] = from_yaml(kv.second);
      return out;
    }
    default: return nullptr;
  }
}

const json* lookup(const json& tree, const std::vector<std::string>& path) {
  const json* cur = &tree;
  for (const auto& k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(lower(k));
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string plain_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool looks_typed(const std::string& s) {
  if (s.empty()) return true;
  static const std::set<std::string> words = {"true", "false", "yes", "no",   "on",    "off",   "y",
                                              "n",    "null",  "~",   ".inf", "-.inf", "+.inf", ".nan"};
  if (words.count(lower(s))) return true;
  double d;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc() && p == s.data() + s.size()) return true;
  bool overflow;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'b')) return true;
  return magnitude(body, overflow).has_value();
}

void emit_yaml(YAML::Emitter& e, const json& v) {
  if (v.is_object()) {
    e << YAML::BeginMap;
    for (auto it = v.begin(); it != v.end(); ++it) {
      e << YAML::Key << it.key() << YAML::Value;
      emit_yaml(e, it.value());
    }
    e << YAML::EndMap;
  } else if (v.is_array()) {
    e << YAML::BeginSeq;
    for (const auto& x : v) emit_yaml(e, x);
    e << YAML::EndSeq;
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (looks_typed(s)) e << YAML::DoubleQuoted;
    e << s;
  } else if (v.is_boolean()) {
    e << YAML::TrueFalseBool << v.get<bool>();
  } else if (v.is_number_unsigned()) {
    e << v.get<unsigned long long>();
  } else if (v.is_number_integer()) {
    e << v.get<long long>();
  } else if (v.is_null()) {
    e << YAML::Null;
  } else {
    e << plain_text(v);
  }
}

}  // namespace

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string env_name(std::string_view prefix, std::string_view key) {
  std::string name = prefix.empty() ? std::string(key) : std::string(prefix) + "_" + std::string(key);
  for (auto& c : name) {
    if (c == '.') c = '_';
  }
  return upper(name);
}

std::optional<std::string> file_format(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') return std::nullopt;
    if (path[i] == '.') return std::string(path.substr(i + 1));
  }
  return std::nullopt;
}

Result<nlohmann::json> read_file(const std::string& path) {
  if (path.empty()) return fail("no configuration file given");
  auto format = file_format(path);
  if (!format || (*format != "json" && *format != "yaml" && *format != "yml"))
    return fail(fmt::format("Unsupported Config Type \"{}\"", format.value_or("")));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  std::string content = ss.str();
  json tree;
  if (*format == "json") {
    try {
      tree = json::parse(content);
    } catch (const std::exception& e) {
      return fail(fmt::format("While parsing config: {}", e.what()));
    }
  } else {
    try {
      tree = from_yaml(YAML::Load(content));
    } catch (const std::exception& e) {
      return fail(fmt::format("While parsing config: {}", e.what()));
    }
    if (tree.is_null()) tree = json::object();
  }
  if (!tree.is_object()) return fail("While parsing config: the document is not a map of keys");
  return lower_keys(tree);
}

Result<long long> parse_signed(std::string_view text, int bits) {
  if (text.empty()) return 0LL;
  std::string_view d = text;
  bool neg = false;
  if (d[0] == '+' || d[0] == '-') {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  bool overflow;
  auto m = magnitude(d, overflow);
  if (!m) return syntax(text);
  unsigned long long limit = static_cast<unsigned long long>(signed_max(bits)) + (neg ? 1 : 0);
  if (overflow || *m > limit) return range(text);
  if (neg) return *m == limit ? -signed_max(bits) - 1 : -static_cast<long long>(*m);
  return static_cast<long long>(*m);
}

Result<unsigned long long> parse_unsigned(std::string_view text, int bits) {
  if (text.empty()) return 0ULL;
  bool overflow;
  auto m = magnitude(text, overflow);
  if (!m) return syntax(text);
  if (overflow || *m > unsigned_max(bits)) return range(text);
  return *m;
}

Result<bool> parse_bool(std::string_view text) {
  if (text.empty()) return false;
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") return false;
  return syntax(text);
}

Result<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) return fail(fmt::format("parsing \"{}\": odd length hexadecimal text", text));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    if (ec != std::errc() || p != text.data() + i + 2)
      return fail(fmt::format("parsing \"{}\": invalid hexadecimal text", text));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

nlohmann::json to_tree(const std::vector<Field>& fields, bool mask) {
  json root = json::object();
  for (const auto& f : fields) {
    json* cur = &root;
    for (std::size_t i = 0; i + 1 < f.path.size(); ++i) {
      json& next = (*cur)[f.path[i]];
      if (next.is_null()) next = json::object();
      if (!next.is_object()) {
        std::fprintf(stderr, "configuration key %s is both a value and a section\n", f.key.c_str());
        std::abort();
      }
      cur = &next;
    }
    if (cur->contains(f.path.back())) {
      std::fprintf(stderr, "configuration key %s is declared twice\n", f.key.c_str());
      std::abort();
    }
    (*cur)[f.path.back()] = mask ? masked(f, current(f)) : current(f);
  }
  return root;
}

Status decode(const std::vector<Field>& fields, const nlohmann::json& file_tree, std::string_view prefix,
              const EnvLookup& env) {
  std::vector<std::pair<const Field*, Value>> values;
  std::vector<std::string> errors;
  for (const auto& f : fields) {
    Result<Value> v = fail("unset");
    if (auto e = env(env_name(prefix, f.key))) {
      v = convert_text(f, *e);
    } else if (const json* node = lookup(file_tree, f.path); node != nullptr && !node->is_null()) {
      v = convert_json(f, *node);
    } else {
      continue;
    }
    if (v && (f.flags & kPort)) v = check_port(*v);
    if (!v) {
      errors.push_back(fmt::format("cannot parse '{}' as {}: {}", f.key, kind_name(f.kind), v.error().what()));
      continue;
    }
    values.emplace_back(&f, std::move(*v));
  }
  if (!errors.empty()) {
    if (errors.size() == 1) return fail(errors.front());
    std::string msg = fmt::format("{} error(s) decoding:", errors.size());
    for (const auto& e : errors) msg += "\n* " + e;
    return fail(msg);
  }
  for (const auto& [f, v] : values) apply(*f, v);
  return {};
}

namespace {

// A value of the env listing: as it is when it holds only characters that need no quoting in a shell or
// an env file, else in double quotes with backslash escapes, so a value can never start a line of its own.
std::string env_value(const std::string& v) {
  auto safe = [](unsigned char c) { return std::isalnum(c) || std::strchr("_-./:,@%+=*^~", c) != nullptr; };
  if (std::all_of(v.begin(), v.end(), [&](char c) { return safe(static_cast<unsigned char>(c)); })) return v;
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"':
      case '\\':
      case '$':
      case '`':
        out += '\\';
        out += static_cast<char>(c);
        break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string marshal_env(const nlohmann::json& tree, std::string_view prefix) {
  std::string out;
  std::string up = upper(prefix);
  std::deque<std::pair<std::string, const json*>> queue;
  for (auto it = tree.begin(); it != tree.end(); ++it) queue.emplace_back(it.key(), &it.value());
  while (!queue.empty()) {
    auto [key, value] = queue.front();
    queue.pop_front();
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) queue.emplace_back(key + "_" + it.key(), &it.value());
      continue;
    }
    out += fmt::format("{}_{}={}\n", up, upper(key), env_value(plain_text(*value)));
  }
  return out;
}

std::string marshal_yaml(const nlohmann::json& tree) {
  YAML::Emitter e;
  e.SetIndent(4);
  emit_yaml(e, tree);
  std::string s = e.c_str();
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

std::string marshal_json(const nlohmann::json& tree) {
  return tree.dump(4, ' ', false, json::error_handler_t::replace);
}

std::string marshal(const nlohmann::json& tree, std::string_view prefix, std::string_view format) {
  if (format == "env") return marshal_env(tree, prefix);
  if (format == "yaml") return marshal_yaml(tree);
  return marshal_json(tree);
}

std::string mask_dsn(std::string_view dsn) { return tools::redact::dsn(dsn); }

}  // namespace tools::config
