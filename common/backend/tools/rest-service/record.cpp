/*
 * Holds the parts of the record machinery that do not depend on a member type: reading names and
 * modifiers out of tags, and turning text into numbers and booleans. The tag functions run while a
 * schema is built; the parsers are called by Ops::set_text for each text value. The parsers write
 * their output on success alone and report failures with the offending text quoted.
 */
#include "common/backend/tools/rest-service/record.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tools::rest_service {

using platform::fail;
using platform::Status;

std::string short_type_name(const std::type_info& t) {
  int status = 0;
  // The demangled name is allocated with malloc, so the pointer must release it with free, not
  // delete.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  std::string n = status == 0 && d ? std::string(d.get()) : std::string(t.name());
  // Drop namespaces and template arguments: "a::b::CreateRequest" -> "CreateRequest".
  auto lt = n.find('<');
  // Arguments are cut off before the search for "::", or "a::Page<b::Item>" would end up as
  // "Item>" instead of "Page".
  std::string head = n.substr(0, lt);
  auto colon = head.rfind("::");
  return colon == std::string::npos ? head : head.substr(colon + 2);
}

namespace detail {

// "name,omitempty" gives "name"; without a comma the whole tag is returned.
std::string first_part(std::string_view tag) { return std::string(tag.substr(0, tag.find(','))); }

std::string path_name_of(const Tags& t, std::string_view name) {
  for (std::string_view tag : {t.json, t.form, t.uri}) {
    std::string p = first_part(tag);
    // A "-" met before any real name gives an empty result, not the next tag or the field's own
    // name.
    if (p == "-") return {};
    if (!p.empty()) return p;
  }
  return std::string(name);
}

void finish_schema(RecordSchema& s) {
  for (auto& f : s.fields) {
    std::string_view m = f.mod;
    while (!m.empty()) {
      auto c = m.find(',');
      // Whole entries are compared, without stripping spaces, so "trim" must stand exactly between
      // its commas.
      if (m.substr(0, c) == "trim") f.trim = true;
      if (c == std::string_view::npos) break;
      m.remove_prefix(c + 1);
    }
  }
}

Status parse_int_text(std::string_view s, std::int64_t& out, int bits) {
  std::string z(s);
  char* end = nullptr;
  // strtoll sets errno on failure but does not clear it, so an old ERANGE would be taken for a new
  // one.
  errno = 0;
  long long v = std::strtoll(z.c_str(), &end, 10);
  if (z.empty() || *end != '\0' || z.front() == ' ') {
    return fail(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", s));
  }
  // For 8 bits the limit is 127 and the lowest value -128, so "128" is out of range. 64 bits are
  // set apart because the shift would overflow.
  long long lim = bits >= 64 ? INT64_MAX : (1LL << (bits - 1)) - 1;
  if (errno == ERANGE || v > lim || v < -lim - 1) {
    return fail(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", s));
  }
  out = v;
  return {};
}

Status parse_uint_text(std::string_view s, std::uint64_t& out, int bits) {
  std::string z(s);
  char* end = nullptr;
  errno = 0;
  // Signs are refused beforehand, since strtoull accepts "-1" and wraps it to a huge number.
  if (z.empty() || z.front() == '-' || z.front() == '+' || z.front() == ' ') {
    return fail(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", s));
  }
  unsigned long long v = std::strtoull(z.c_str(), &end, 10);
  if (*end != '\0') return fail(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", s));
  // 8 bits give 255. Shifting a 64-bit value by 64 is undefined, hence the separate case.
  unsigned long long lim = bits >= 64 ? UINT64_MAX : (1ULL << bits) - 1;
  if (errno == ERANGE || v > lim) return fail(fmt::format("strconv.ParseUint: parsing \"{}\": value out of range", s));
  out = v;
  return {};
}

Status parse_float_text(std::string_view s, double& out) {
  std::string z(s);
  char* end = nullptr;
  double v = std::strtod(z.c_str(), &end);
  if (z.empty() || *end != '\0' || z.front() == ' ') {
    return fail(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", s));
  }
  out = v;
  return {};
}

// Just these spellings pass: "yes" or "tRUE" is a syntax error.
Status parse_bool_text(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return {};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return {};
  }
  return fail(fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", s));
}

}  // namespace detail
}  // namespace tools::rest_service
