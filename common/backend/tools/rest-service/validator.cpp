/*
 * Checks records and single values against rules given as comma-separated text, most of them named
 * like Go validator tags. validate and validate_var each start a Walk, which runs a value's rules
 * in order and goes down into optionals, list elements and nested records. A broken rule adds a
 * FieldError to one list and the walk goes on, while a malformed or unsuitable rule comes back as
 * a failed Result. A value stops at its first broken rule. Custom checks must be registered before
 * a rule that names them runs, since an unknown tag is a failure.
 */
#include "common/backend/tools/rest-service/validator.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <cstdlib>

namespace tools::rest_service {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

// True when s holds no character other than white space (Unicode's White_Space set); an empty text too.
static bool only_spaces(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    // The lead byte tells the length, and the low six bits of each following byte are joined on.
    // U+3000 is E3 80 80, so (0x3 << 12) | 0 | 0 gives 0x3000. The size tests keep the reads
    // inside s.
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    const bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
                       cp == 0x3000;
    if (!space) return false;
    i += n;
  }
  return true;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each character counts once
// at its lead byte: "héllo" has 6 bytes and gives 5. A letter followed by a separate combining
// accent counts as 2.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

namespace {

// Turns a namespace into the path reported to callers: "Order.items[2].name" gives "items.2.name".
// A namespace of one segment, such as "Order", gives an empty path.
std::string key_of_ns(std::string_view ns) {
  // Drop the first segment (the record's type name), then "[i]" -> ".i".
  std::string_view rest = ns;
  auto dot = rest.find('.');
  auto br = rest.find('[');
  // npos is the largest size_t, so min picks whichever mark was found, and npos is left only when
  // neither was. A dot is dropped with the segment, but a bracket is kept because the loop below
  // still has to turn it into a dot.
  std::size_t cut = std::min(dot, br);
  if (cut == std::string_view::npos) {
    rest = {};
  } else {
    rest = rest.substr(cut + (cut == dot ? 1 : 0));
  }
  std::string out;
  for (char c : rest) {
    if (c == '[') out.push_back('.');
    else if (c != ']') out.push_back(c);
  }
  if (!out.empty() && out.front() == '.') out.erase(out.begin());
  return out;
}

// Base 0 lets the prefix choose the base: "10" is 10, "0x10" is 16 and "010" is 8. Empty text,
// trailing characters and values outside the 64-bit signed range give false and leave out
// unchanged. errno must be cleared first, as strtoll sets it on overflow but does not reset it.
bool parse_int_param(std::string_view p, std::int64_t& out) {
  std::string s(p);
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (*end != '\0' || errno != 0) return false;
  out = v;
  return true;
}
bool parse_float_param(std::string_view p, double& out) {
  std::string s(p);
  if (s.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0') return false;
  out = v;
  return true;
}

std::vector<std::string> oneof_words(std::string_view p) {
  // Words separated by spaces; a word may be quoted with single quotes to hold spaces.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == ' ') ++i;
    if (i >= p.size()) break;
    // A quote counts only at the start of a word: "'a b' c" gives "a b" and "c", while "a'b" stays
    // as it is. Without a closing quote the word runs to the end of the text, and '' gives an
    // empty word.
    if (p[i] == '\'') {
      auto j = p.find('\'', i + 1);
      if (j == std::string_view::npos) j = p.size();
      out.emplace_back(p.substr(i + 1, j - i - 1));
      i = j + 1;
    } else {
      auto j = p.find(' ', i);
      if (j == std::string_view::npos) j = p.size();
      out.emplace_back(p.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

// A URL with a scheme and a host: "scheme://host[:port][/path][?query][#fragment]", user info allowed.
bool is_url(std::string_view s) {
  // Being static, the pattern is compiled once, on first use. The "//" is required, so "mailto:a"
  // fails. A host may be an address in square brackets, and the digits after the port's colon may
  // be missing.
  static const RE2 re(
      R"(^[A-Za-z][A-Za-z0-9+.-]*://(?:[^/?#@\s]*@)?(?:\[[0-9A-Fa-f:.]+\]|[^/?#:@\s\[\]]+)(?::[0-9]*)?(?:[/?#]\S*)?$)");
  return RE2::FullMatch(s, re);
}

const RE2& email_re() {
  // Local part, "@", and a domain of at least two dot-separated labels (letters of any script allowed).
  static const RE2 re(
      R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~\p{L}-]+@[a-zA-Z0-9\p{L}](?:[a-zA-Z0-9\p{L}-]*[a-zA-Z0-9\p{L}])?(?:\.[a-zA-Z0-9\p{L}](?:[a-zA-Z0-9\p{L}-]*[a-zA-Z0-9\p{L}])?)+$)");
  return re;
}

// Accepts just these spellings, the ones Go's strconv.ParseBool takes; others such as "yes" or
// "tRUE" return false and leave out unchanged.
bool bool_text(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// ---- Go time layouts

bool digits(std::string_view& s, std::size_t min, std::size_t max, int& out) {
  std::size_t n = 0;
  int v = 0;
  while (n < max && n < s.size() && s[n] >= '0' && s[n] <= '9') {
    v = v * 10 + (s[n] - '0');
    ++n;
  }
  if (n < min) return false;
  s.remove_prefix(n);
  out = v;
  return true;
}

// Removes the first listed word that s begins with, ignoring case, and gives its position in the
// list: "march" among the month names gives 2, which the caller turns into month 3. The first
// match wins, so a word must not come before a longer one that starts with it.
bool word(std::string_view& s, std::initializer_list<std::string_view> words, int& index) {
  int i = 0;
  for (auto w : words) {
    if (s.size() >= w.size()) {
      bool eq = true;
      for (std::size_t k = 0; k < w.size(); ++k) {
        if (std::tolower(static_cast<unsigned char>(s[k])) != std::tolower(static_cast<unsigned char>(w[k])))
          eq = false;
      }
      if (eq) {
        s.remove_prefix(w.size());
        index = i;
        return true;
      }
    }
    ++i;
  }
  return false;
}

// 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not by 400.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Tells whether text fits a Go layout, which is written as the reference time "Mon Jan 2 15:04:05
// MST 2006". The loop takes one token off the layout and its counterpart off the text at each
// turn. The parts are range-checked after the loop, because a day can come before the month and
// year that limit it.
bool matches_time_layout(std::string_view text, std::string_view layout) {
  std::string_view s = text, l = layout;
  // The defaults stand for parts that the layout does not name. Year 2000 is a leap year, so a
  // layout without a year accepts 29 February. An hour of -1 means that none has been read yet.
  int year = 2000, month = 1, day = 1, hour = -1, h12 = -1, minute = 0, second = 0, v = 0;
  bool have_day = false;
  static const std::initializer_list<std::string_view> kLongMonths = {"January",   "February", "March",    "April",
                                                                      "May",       "June",     "July",     "August",
                                                                      "September", "October",  "November", "December"};
  static const std::initializer_list<std::string_view> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const std::initializer_list<std::string_view> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                                    "Thursday", "Friday", "Saturday"};
  static const std::initializer_list<std::string_view> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  auto take = [&](std::string_view tok) {
    if (l.starts_with(tok)) {
      l.remove_prefix(tok.size());
      return true;
    }
    return false;
  };
  while (!l.empty()) {
    // The order of these tests matters: a token must be tried before any shorter one that it
    // starts with, as "January" before "Jan", "2006" before "2" and "15" before "1". Otherwise the
    // short token would match and leave the rest of the long one as literal text.
    if (take("January")) {
      if (!word(s, kLongMonths, v)) return false;
      month = v + 1;
    } else if (take("Jan")) {
      if (!word(s, kShortMonths, v)) return false;
      month = v + 1;
    } else if (take("Monday")) {
      // The weekday is checked only as a name; nothing compares it with the date.
      if (!word(s, kLongDays, v)) return false;
    } else if (take("Mon")) {
      if (!word(s, kShortDays, v)) return false;
    } else if (take("MST")) {
      std::size_t n = 0;
      while (n < s.size() && std::isupper(static_cast<unsigned char>(s[n]))) ++n;
      if (n < 3) return false;
      s.remove_prefix(n);
    } else if (take("2006")) {
      if (!digits(s, 4, 4, year)) return false;
    } else if (take("2")) {
      if (l.starts_with("006")) return false;  // unreachable: 2006 is matched above
      if (!digits(s, 1, 2, day)) return false;
      have_day = true;
    } else if (take("_2")) {
      if (!s.empty() && s.front() == ' ') s.remove_prefix(1);
      if (!digits(s, 1, 2, day)) return false;
      have_day = true;
    } else if (take("01")) {
      if (!digits(s, 2, 2, month)) return false;
    } else if (take("02")) {
      if (!digits(s, 2, 2, day)) return false;
      have_day = true;
    } else if (take("03")) {
      if (!digits(s, 2, 2, h12)) return false;
    } else if (take("04")) {
      if (!digits(s, 2, 2, minute)) return false;
    } else if (take("05")) {
      if (!digits(s, 2, 2, second)) return false;
    } else if (take("06")) {
      if (!digits(s, 2, 2, year)) return false;
      // Two-digit years from 69 up belong to the 1900s and the others to the 2000s: 69 gives 1969
      // and 68 gives 2068.
      year += year >= 69 ? 1900 : 2000;
    } else if (take("15")) {
      if (!digits(s, 2, 2, hour)) return false;
    } else if (take("1")) {
      if (!digits(s, 1, 2, month)) return false;
    } else if (take("3")) {
      if (!digits(s, 1, 2, h12)) return false;
    } else if (take("4")) {
      if (!digits(s, 1, 2, minute)) return false;
    } else if (take("5")) {
      if (!digits(s, 1, 2, second)) return false;
    } else if (take("PM") || take("pm")) {
      if (!word(s, {"AM", "PM"}, v)) return false;
      // Taking the hour modulo 12 makes 12 AM hour 0 and 12 PM hour 12, while 3 PM becomes 15. It
      // works on the hour read so far, so it needs the hour token to stand before the AM/PM token
      // in the layout.
      if (h12 >= 0) hour = (h12 % 12) + (v == 1 ? 12 : 0);
    } else if (take("Z07:00") || take("Z0700") || take("-07:00") || take("-0700") || take("-07")) {
      if (!s.empty() && s.front() == 'Z') {
        s.remove_prefix(1);
      } else {
        if (s.empty() || (s.front() != '+' && s.front() != '-')) return false;
        s.remove_prefix(1);
        int hh = 0, mm = 0;
        if (!digits(s, 2, 2, hh)) return false;
        if (!s.empty() && s.front() == ':') s.remove_prefix(1);
        // The result is not tested because a minimum of 0 cannot fail: after "+05" the minutes are
        // 0, and "+05:30" gives 30.
        digits(s, 0, 2, mm);
        if (hh > 23 || mm > 59) return false;
      }
    } else if ((l.starts_with(".0") || l.starts_with(".9") || l.starts_with(",0") || l.starts_with(",9"))) {
      // The run of equal digits sets the width. ".000" makes n 4, so exactly n - 1 = 3 digits are
      // needed, while a run of nines takes 1 to 9 digits or no fraction at all.
      char digit = l[1];
      std::size_t n = 1;
      while (n < l.size() && l[n] == digit) ++n;
      l.remove_prefix(n);
      if (s.empty() || (s.front() != '.' && s.front() != ',')) {
        if (digit == '9') continue;  // optional fraction
        return false;
      }
      s.remove_prefix(1);
      int ignored = 0;
      if (!digits(s, digit == '0' ? n - 1 : 1, digit == '0' ? n - 1 : 9, ignored)) return false;
    } else {
      // Any other layout character is literal and must appear unchanged in the text.
      if (s.empty() || s.front() != l.front()) return false;
      s.remove_prefix(1);
      l.remove_prefix(1);
    }
  }
  // Text left over after the layout is used up is a mismatch.
  if (!s.empty()) return false;
  // No AM/PM token has set the hour here, so the 12-hour value is checked by itself and must lie
  // in 1 to 12.
  if (hour < 0 && h12 >= 0) {
    if (h12 < 1 || h12 > 12) return false;
    hour = h12;
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (month < 1 || month > 12) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // For February 2023 this gives 28, so day 29 fails; for February 2024 it gives 28 + 1 = 29 and
  // day 29 passes.
  int dim = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (have_day && (day < 1 || day > dim)) return false;
  return true;
}

// ---- rules

Result<std::vector<Validator::Rule>> Validator::parse_rules(std::string_view text) {
  std::vector<Rule> out;
  std::size_t i = 0;
  while (i <= text.size() && !text.empty()) {
    auto j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view item = text.substr(i, j - i);
    if (!item.empty()) {
      Rule r;
      auto eq = item.find('=');
      r.tag = std::string(item.substr(0, eq));
      if (eq != std::string_view::npos) r.param = std::string(item.substr(eq + 1));
      // "0x2C" stands for a comma inside a parameter.
      for (std::size_t k; (k = r.param.find("0x2C")) != std::string::npos;) r.param.replace(k, 4, ",");
      out.push_back(std::move(r));
    }
    if (j == text.size()) break;
    i = j + 1;
  }
  return out;
}

// Adds an error for a field of the record under check: with the namespace "Order" and the field
// "total" it stores "Order.total" and the path "total". With no namespace the field name itself is
// the path, since key_of_ns would drop it as the type name.
void StructLevel::report_error(std::string_view field_name, std::string_view tag, std::string_view param) {
  FieldError e;
  e.ns = ns_.empty() ? std::string(field_name) : ns_ + "." + std::string(field_name);
  e.path = key_of_ns(e.ns);
  if (ns_.empty()) e.path = std::string(field_name);
  e.tag = std::string(tag);
  e.param = std::string(param);
  out_.push_back(std::move(e));
}

// One run over a value. It holds only references, so the validator and the error list must outlive
// it. Broken rules go into out; the returned Status or Result fails only when a rule cannot be
// applied at all.
struct Validator::Walk {
  const Validator& v;
  std::vector<FieldError>& out;

  void report(const std::string& ns, const Rule& r) {
    FieldError e;
    e.ns = ns;
    e.path = key_of_ns(ns);
    e.tag = r.tag;
    e.param = r.param;
    out.push_back(std::move(e));
  }

  // Checks the fields in schema order, then the checks registered for the record's type. Those run
  // even if fields have already reported errors, so they cannot rely on the fields being valid.
  // The rule text is parsed anew on each visit.
  Status record(RecordRef rec, const std::string& ns) {
    for (const auto& f : rec.schema->fields) {
      auto rules = parse_rules(f.binding);
      if (!rules) return fail(rules.error());
      std::string fns = ns + "." + f.path_name;
      KV_CHECK(value(f.ops, f.at(rec.ptr), *rules, 0, fns, rec, false));
    }
    if (auto it = v.struct_checks_.find(rec.schema->type); it != v.struct_checks_.end()) {
      for (const auto& check : it->second) {
        StructLevel sl(rec, ns, out);
        check(sl);
      }
    }
    return {};
  }

  // required_if=Field value [Field value ...]: all named siblings hold their values.
  Result<bool> condition_holds(const Rule& r, RecordRef parent, const std::string& ns) {
    auto words = oneof_words(r.param);
    if (words.size() % 2 != 0 || words.empty()) {
      return fail(fmt::format("Bad param number for required_if {}", ns));
    }
    // A value checked without a record has no siblings, so the condition counts as not met and the
    // rule passes.
    if (!parent.schema) return false;
    for (std::size_t i = 0; i < words.size(); i += 2) {
      const FieldInfo* f = parent.schema->by_name(words[i]);
      if (!f) return fail(fmt::format("required_if: no field {} in {}", words[i], parent.schema->name));
      const void* p = f->at(parent.ptr);
      const TypeOps* ops = f->ops;
      // An absent optional matches only the word "nil"; a present one is compared by the value
      // inside it.
      if (ops->kind == Kind::Optional) {
        p = ops->get(p);
        ops = ops->inner;
        if (!p) {
          if (words[i + 1] != "nil") return false;
          continue;
        }
      }
      const std::string& want = words[i + 1];
      bool eq = false;
      switch (ops->kind) {
        case Kind::String: eq = *ops->str(p) == want; break;
        case Kind::Int: {
          std::int64_t x;
          eq = parse_int_param(want, x) && ops->int_value(p) == x;
          break;
        }
        case Kind::Uint: {
          std::int64_t x;
          eq = parse_int_param(want, x) && x >= 0 && ops->uint_value(p) == static_cast<std::uint64_t>(x);
          break;
        }
        case Kind::Float: {
          double x;
          eq = parse_float_param(want, x) && ops->number(p) == x;
          break;
        }
        case Kind::Bool: {
          bool b;
          eq = bool_text(want, b) && ops->bool_value(p) == b;
          break;
        }
        // A list is compared by its number of elements, so "Items 2" holds when Items has two.
        case Kind::List: {
          std::int64_t x;
          eq = parse_int_param(want, x) && static_cast<std::int64_t>(ops->size(p)) == x;
          break;
        }
        default: return fail(fmt::format("required_if: field {} cannot be compared", words[i]));
      }
      if (!eq) return false;
    }
    return true;
  }

  // excluded_unless-custom=Field value: the validated field must be present when the sibling Field's value
  // (as text) is value, and empty (absent or its type's zero value) otherwise. A parameter that is not two
  // words, or a sibling that is missing or absent, is a fault of the record's definition.
  Result<bool> excluded_unless(const Rule& r, RecordRef parent, const std::string& ns, bool empty) {
    // For "Order.items[2].note" this gives "note". Without a dot, npos + 1 wraps to 0 and the
    // whole text is used.
    const std::string field = ns.substr(ns.rfind('.') + 1);
    const std::size_t blank = r.param.find(' ');
    if (blank == std::string::npos) {
      return std::unexpected(Error::of(
          RuleDefinitionFault(fmt::format("Bad param for {} {}, expected:FieldName fieldvalue", r.tag, field))));
    }
    // Only the first blank splits, so the value may hold blanks itself: "Kind gift card" asks for
    // Kind to be "gift card". Quotes have no special meaning here, unlike in required_if.
    const std::string name = r.param.substr(0, blank), want = r.param.substr(blank + 1);
    const FieldInfo* f = parent.schema ? parent.schema->by_name(name) : nullptr;
    const void* p = f ? f->at(parent.ptr) : nullptr;
    const TypeOps* ops = f ? f->ops : nullptr;
    if (ops && ops->kind == Kind::Optional) {
      p = ops->get(p);
      ops = ops->inner;
    }
    // A null p covers three cases at once: no parent record, no field of that name, and an absent
    // optional. Past this point ops is not null either, which the switch below needs.
    if (!p) {
      return std::unexpected(
          Error::of(RuleDefinitionFault(fmt::format("Bad param for {} {}, field {} not found", r.tag, field, name))));
    }
    // The comparison is on text, so spelling counts: a true bool matches "true" but not "1", and
    // the number 7 does not match "07".
    std::string text;
    switch (ops->kind) {
      case Kind::String: text = *ops->str(p); break;
      case Kind::Int: text = std::to_string(ops->int_value(p)); break;
      case Kind::Uint: text = std::to_string(ops->uint_value(p)); break;
      case Kind::Float: text = fmt::format("{}", ops->number(p)); break;
      case Kind::Bool: text = ops->bool_value(p) ? "true" : "false"; break;
      default:
        return std::unexpected(Error::of(
            RuleDefinitionFault(fmt::format("Bad param for {} {}, field {} cannot be compared", r.tag, field, name))));
    }
    // When the sibling matches, the rule holds if the field is present; otherwise it holds if the
    // field is empty.
    return text == want ? !empty : empty;
  }

  // The size a comparison rule works on: numbers by value, texts by characters, lists by elements.
  Result<bool> compare(const Rule& r, const TypeOps* ops, const void* p, const std::string& ns) {
    auto cmp = [&](auto a, auto b) -> bool {
      const std::string& t = r.tag;
      if (t == "gt") return a > b;
      if (t == "gte" || t == "min") return a >= b;
      if (t == "lt") return a < b;
      if (t == "lte" || t == "max") return a <= b;
      if (t == "len" || t == "eq") return a == b;
      // This line takes whatever tag is left, and check passes on only "ne" besides those above. A
      // comparison tag added there must be added here too, or it would act as "ne".
      return a != b;  // ne
    };
    switch (ops->kind) {
      case Kind::String:
      case Kind::List: {
        std::int64_t n;
        if (!parse_int_param(r.param, n)) return fail(fmt::format("bad parameter for {} on {}", r.tag, ns));
        if (ops->kind == Kind::String && (r.tag == "eq" || r.tag == "ne")) {
          return r.tag == "eq" ? *ops->str(p) == r.param : *ops->str(p) != r.param;
        }
        std::int64_t len = ops->kind == Kind::String ? static_cast<std::int64_t>(code_points(*ops->str(p)))
                                                     : static_cast<std::int64_t>(ops->size(p));
        return cmp(len, n);
      }
      case Kind::Int: {
        std::int64_t n;
        if (!parse_int_param(r.param, n)) return fail(fmt::format("bad parameter for {} on {}", r.tag, ns));
        return cmp(ops->int_value(p), n);
      }
      case Kind::Uint: {
        std::int64_t n;
        // Negative parameters are refused before the cast, since -1 would turn into the largest
        // unsigned value.
        if (!parse_int_param(r.param, n) || n < 0) return fail(fmt::format("bad parameter for {} on {}", r.tag, ns));
        return cmp(ops->uint_value(p), static_cast<std::uint64_t>(n));
      }
      case Kind::Float: {
        double n;
        if (!parse_float_param(r.param, n)) return fail(fmt::format("bad parameter for {} on {}", r.tag, ns));
        return cmp(ops->number(p), n);
      }
      case Kind::Bool:
        if (r.tag == "eq" || r.tag == "ne") {
          bool b;
          if (!bool_text(r.param, b)) return fail(fmt::format("bad parameter for {} on {}", r.tag, ns));
          return r.tag == "eq" ? ops->bool_value(p) == b : ops->bool_value(p) != b;
        }
        [[fallthrough]];
      default: return fail(fmt::format("rule {} does not apply to the field {}", r.tag, ns));
    }
  }

  // Applies one rule to a value that is present: true when it holds, false when it is broken, a
  // failure when it cannot be applied. was_optional says that the value came out of an optional,
  // so presence rules accept it even if it is zero or empty.
  Result<bool> check(const Rule& r, const TypeOps* ops, const void* p, RecordRef parent, const std::string& ns,
                     bool was_optional) {
    const std::string& t = r.tag;
    if (t == "required") return was_optional || !ops->is_zero(p);
    if (t == "required_if") {
      auto c = condition_holds(r, parent, ns);
      if (!c) return fail(c.error());
      // The rule is broken only if the condition holds and a plain value is at its zero value.
      return !*c || was_optional || !ops->is_zero(p);
    }
    if (t == "excluded_unless-custom") return excluded_unless(r, parent, ns, !was_optional && ops->is_zero(p));
    if (t == "not_only_spaces-custom") {
      if (ops->kind != Kind::String) return fail(fmt::format("rule {} does not apply to the field {}", t, ns));
      return !only_spaces(*ops->str(p));
    }
    if (t == "gt" || t == "gte" || t == "lt" || t == "lte" || t == "min" || t == "max" || t == "len" || t == "eq" ||
        t == "ne") {
      return compare(r, ops, p, ns);
    }
    if (t == "oneof") {
      auto words = oneof_words(r.param);
      switch (ops->kind) {
        case Kind::String:
          for (const auto& w : words) {
            if (*ops->str(p) == w) return true;
          }
          return false;
        case Kind::Int:
        case Kind::Uint:
          // Words are read one by one until one matches, so a word that is not a number causes a
          // failure only if no earlier word matched.
          for (const auto& w : words) {
            std::int64_t x;
            if (!parse_int_param(w, x)) return fail(fmt::format("bad parameter for oneof on {}", ns));
            if (ops->kind == Kind::Int ? ops->int_value(p) == x
                                       : (x >= 0 && ops->uint_value(p) == static_cast<std::uint64_t>(x))) {
              return true;
            }
          }
          return false;
        default: return fail(fmt::format("rule oneof does not apply to the field {}", ns));
      }
    }
    if (t == "email") {
      if (ops->kind != Kind::String) return fail(fmt::format("rule email does not apply to the field {}", ns));
      return RE2::FullMatch(*ops->str(p), email_re());
    }
    if (t == "url") {
      if (ops->kind != Kind::String) return fail(fmt::format("rule url does not apply to the field {}", ns));
      return is_url(*ops->str(p));
    }
    if (t == "datetime") {
      if (ops->kind != Kind::String) return fail(fmt::format("rule datetime does not apply to the field {}", ns));
      return matches_time_layout(*ops->str(p), r.param);
    }
    // Registered checks come last, so one registered under a built-in tag such as "email" is not
    // reached.
    auto it = v.checks_.find(t);
    if (it == v.checks_.end()) {
      return fail(fmt::format("Undefined validation function '{}' on field '{}'", t, ns));
    }
    FieldLevel fl{ValueRef{p, ops}, r.param};
    return it->second(fl);
  }

  // Runs the rules from index start on. The index lets list elements share their list's rules:
  // with "min=1,dive,max=5" the list is checked against min, and its elements start at index 2
  // with max.
  Status value(const TypeOps* ops, const void* p, const std::vector<Rule>& rules, std::size_t start,
               const std::string& ns, RecordRef parent, bool was_optional) {
    if (ops->kind == Kind::Optional) {
      const void* inner = ops->get(p);
      if (!inner) {
        // For an absent value the order of the rules decides: "omitempty,required" accepts it,
        // while "required,omitempty" reports it.
        for (std::size_t i = start; i < rules.size(); ++i) {
          const Rule& r = rules[i];
          if (r.tag == "omitempty") return {};
          if (r.tag == "excluded_unless-custom") {
            auto valid = excluded_unless(r, parent, ns, true);
            if (!valid) return fail(valid.error());
            if (!*valid) {
              report(ns, r);
              return {};
            }
            continue;
          }
          if (r.tag == "required_if") {
            auto c = condition_holds(r, parent, ns);
            if (!c) return fail(c.error());
            if (*c) {
              report(ns, r);
              return {};
            }
            continue;
          }
          report(ns, r);  // required, and any rule that cannot hold on an absent value
          return {};
        }
        return {};
      }
      return value(ops->inner, inner, rules, start, ns, parent, true);
    }
    std::size_t i = start;
    // In first place omitempty skips any zero value, even one given through an optional. This
    // differs from a later omitempty, which skips only plain values.
    if (i < rules.size() && rules[i].tag == "omitempty") {
      if (ops->is_zero(p)) return {};
      ++i;
    }
    for (; i < rules.size(); ++i) {
      const Rule& r = rules[i];
      // Further on in the list (after a presence rule), a plain value left at its zero value skips the rest
      // as well; a given optional value is present whatever it holds.
      if (r.tag == "omitempty") {
        if (!was_optional && ops->is_zero(p)) return {};
        continue;
      }
      if (r.tag == "dive") {
        if (ops->kind != Kind::List) return fail(fmt::format("dive error! can't dive on a non slice or map: {}", ns));
        // Elements get the parent of the list, so a required_if on an element names siblings of
        // the list. The index goes into the namespace, as in "Order.items[2]". The rules after
        // dive belong to the elements, hence the return after the loop.
        for (std::size_t k = 0; k < ops->size(p); ++k) {
          KV_CHECK(value(ops->inner, ops->at(p, k), rules, i + 1, fmt::format("{}[{}]", ns, k), parent, false));
        }
        return {};
      }
      auto ok = check(r, ops, p, parent, ns, was_optional);
      if (!ok) return fail(ok.error());
      if (!*ok) {
        report(ns, r);
        return {};
      }
    }
    // A nested record is entered only once its own rules have passed, and needs none to be
    // entered. Records in a list are reached only through dive.
    if (ops->kind == Kind::Record) return record(RecordRef{const_cast<void*>(p), ops->schema()}, ns);
    return {};
  }
};

Validator::Validator() = default;

// Registering a tag again replaces its earlier check.
Status Validator::register_validation(std::string tag, FieldCheck check) {
  if (tag.empty()) return fail("function Key cannot be empty");
  if (!check) return fail("function cannot be empty");
  checks_[std::move(tag)] = std::move(check);
  return {};
}

// Checks for a type add up and run in the order they were registered.
void Validator::register_struct_validation(StructCheck check, std::vector<std::type_index> types) {
  for (const auto& t : types) struct_checks_[t].push_back(check);
}

// An empty list means that no rule was broken. A missing record or schema also gives an empty
// list, not a failure.
Result<std::vector<FieldError>> Validator::validate(RecordRef rec) const {
  std::vector<FieldError> out;
  if (!rec.ptr || !rec.schema) return out;
  Walk w{*this, out};
  KV_CHECK(w.record(rec, rec.schema->name));
  return out;
}

Result<std::vector<FieldError>> Validator::validate_var(ValueRef val, std::string_view rules) const {
  std::vector<FieldError> out;
  if (!val.ptr || !val.ops) return out;
  auto rs = parse_rules(rules);
  if (!rs) return fail(rs.error());
  Walk w{*this, out};
  // There is no parent record, so required_if has no effect here and excluded_unless-custom
  // returns a failure. The empty namespace makes element names start as "[2]" and the field names
  // of a record start with a dot.
  KV_CHECK(w.value(val.ops, val.ptr, *rs, 0, "", RecordRef{}, false));
  // A value has no record name to drop: its paths start at the value itself ("[2].name" -> "2.name").
  for (auto& e : out) {
    std::string key;
    for (char c : e.ns) {
      if (c == '[') key.push_back('.');
      else if (c != ']') key.push_back(c);
    }
    if (!key.empty() && key.front() == '.') key.erase(key.begin());
    e.path = key;
  }
  return out;
}

}  // namespace tools::rest_service
