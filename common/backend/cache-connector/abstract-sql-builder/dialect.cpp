/*
 * Describes five SQL dialects and writes names and values as SQL text by their rules. A Dialect
 * comes from a factory or by_name and goes to quote_ident for names and to literal for values;
 * literal picks a form by value kind and sends text through quote_text_literal. SQL Server names
 * have their own path, QuoteToMsSql, which quotes dotted parts, checks the result and falls back
 * to quoting the name whole. Values that cannot be written come back as errors, so results must be
 * checked before use.
 */
#include "common/backend/cache-connector/abstract-sql-builder/dialect.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "common/backend/cache-connector/abstract-sql-builder/builder_errors.hpp"

namespace cache_connector::abstract_sql_builder {

using common::Value;
using tools::platform::fail;

// The values follow the field order of Dialect: name, quote, placeholder, paging, literals.
Dialect Dialect::postgres() { return {"postgres", '"', Placeholder::Dollar, Paging::LimitOffset, Literals::Standard}; }
Dialect Dialect::mysql() { return {"mysql", '`', Placeholder::Question, Paging::LimitOffset, Literals::MySql}; }
Dialect Dialect::sqlite() { return {"sqlite", '`', Placeholder::Question, Paging::Sqlite, Literals::Standard}; }
Dialect Dialect::clickhouse() {
  return {"clickhouse", '`', Placeholder::Question, Paging::LimitOffset, Literals::ClickHouse};
}
Dialect Dialect::sqlserver() { return {"sqlserver", '"', Placeholder::AtP, Paging::OffsetFetch, Literals::Standard}; }

Result<Dialect> Dialect::by_name(std::string_view name) {
  if (name == "postgres") return postgres();
  if (name == "mysql") return mysql();
  if (name == "sqlite") return sqlite();
  if (name == "clickhouse") return clickhouse();
  if (name == "sqlserver") return sqlserver();
  return fail(errDialectNotSupport());
}

char quoter_by_dialect(std::string_view name) {
  if (name == "postgres" || name == "sqlserver") return '"';
  if (name == "mysql" || name == "clickhouse" || name == "sqlite") return '`';
  // Unlike in by_name, an unknown name is only reported on standard output and still gets a quote
  // character.
  std::fputs(fmt::format("Got unknown dialect: {}\n", name).c_str(), stdout);
  return '"';
}

// With a double quote as the quote, a"b becomes "a""b" by doubling and "a\"b" with backslash
// escapes.
std::string quote_ident(std::string_view name, char quote, bool backslash_escapes) {
  std::string s;
  s.reserve(name.size() + 2);
  s += quote;
  for (char c : name) {
    if (backslash_escapes) {
      if (c == '\0') {
        s += "\\0";
        continue;
      }
      if (c == '\\' || c == quote) s += '\\';
    } else if (c == quote) {
      s += quote;
    }
    s += c;
  }
  s += quote;
  return s;
}

// MySQL is not included: its literals read backslashes by default, but its back-quoted names do
// not.
bool backslash_escapes(const Dialect& d) { return d.literals == Literals::ClickHouse; }

std::string quote_ident(std::string_view name, const Dialect& d) {
  return quote_ident(name, d.quote, backslash_escapes(d));
}

namespace {

// True when text is double-quoted parts ("" inside a part) joined by dots, and nothing else.
bool well_quoted_parts(std::string_view text) {
  // The text "a"."b" passes; "a"b fails at the b, and """ fails because its last two quotes read
  // as a doubled one and nothing closes the part.
  std::size_t i = 0;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return false;
    for (++i;; ++i) {
      if (i >= text.size()) return false;
      if (text[i] != '"') continue;
      if (i + 1 < text.size() && text[i + 1] == '"') {
        ++i;
        continue;
      }
      ++i;
      break;
    }
    if (i == text.size()) return true;
    if (text[i] != '.') return false;
    ++i;
  }
}

void quote_to_mssql_parts(std::string& out, std::string_view name);

}  // namespace

void QuoteToMsSql(std::string& out, std::string_view name) {
  std::string quoted;
  quote_to_mssql_parts(quoted, name);
  // A name of quote characters only would leave an identifier open: it is quoted whole instead.
  if (!well_quoted_parts(quoted)) quoted = quote_ident(name, '"');
  out += quoted;
}

namespace {

// Walks the name once, holding quotes back in continuous_quotes until the next character shows
// whether they open, close or belong to the part. So a.b gives "a"."b", "a" stays "a", and a"b
// gives "a""b".
void quote_to_mssql_parts(std::string& out, std::string_view name) {
  int continuous_quotes = 0;  // quote characters seen in a row
  int part_len = 0;           // characters written in the current part
  bool opened = false;        // the current part's opening quote is written
  bool self_quoted = false;   // the current part began with a quote of its own
  for (char c : name) {
    if (c == '"') {
      ++continuous_quotes;
      if (continuous_quotes == 2) {
        out += "\"\"";
        continuous_quotes = 0;
      }
      ++part_len;
    } else if (c == '.') {
      if (continuous_quotes > 0 || !self_quoted) out += '"';
      part_len = 0;
      continuous_quotes = 0;
      opened = false;
      out += c;
    } else {
      if (part_len - continuous_quotes <= 0 && !opened) {
        out += '"';
        opened = true;
        self_quoted = continuous_quotes > 0;
        // The name's own leading quote is the opening quote just written, so it must not be
        // doubled below.
        if (self_quoted) --continuous_quotes;
      }
      for (; continuous_quotes > 0; --continuous_quotes) out += "\"\"";
      out += c;
      ++part_len;
    }
  }
  // A quote left at the end of an unquoted part is content: a" gives "a""".
  if (continuous_quotes > 0 && !self_quoted) out += "\"\"";
  out += '"';
}

}  // namespace

// The text it's becomes 'it''s' in the Standard and MySql styles and 'it\'s' in ClickHouse.
Result<std::string> quote_text_literal(std::string_view s, Literals style) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    switch (style) {
      case Literals::Standard:
        if (c == '\0') return fail("text value with a NUL character cannot be written as a literal");
        if (c == '\'') out += '\'';
        out += c;
        break;
      case Literals::MySql:
        switch (c) {
          case '\'': out += "''"; break;
          // Without the doubling, a text ending in a backslash would escape the closing quote.
          case '\\': out += "\\\\"; break;
          case '\0': out += "\\0"; break;
          default: out += c;
        }
        break;
      case Literals::ClickHouse:
        switch (c) {
          case '\'': out += "\\'"; break;
          case '\\': out += "\\\\"; break;
          case '\0': out += "\\0"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          default: out += c;
        }
        break;
    }
  }
  out += '\'';
  return out;
}

std::string format_time_value(const common::TimeValue& t) {
  using namespace std::chrono;
  const sys_seconds tp{seconds{t.seconds}};
  // floor rounds to the earlier day, so seconds before 1970 still give a time of day from zero up:
  // -1 becomes 1969-12-31 23:59:59.
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  std::string s = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", int(ymd.year()), unsigned(ymd.month()),
                              unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Digits below a millisecond are cut, not rounded: 120000000 nanos give .12, 5999999 give .005,
  // and 999999 give no fraction.
  const unsigned ms = t.nanos / 1000000;
  if (ms != 0) {
    std::string f = fmt::format("{:03d}", ms);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += '.';
    s += f;
  }
  return s;
}

Result<std::string> literal(const Value& v, const Dialect& d) {
  switch (v.kind()) {
    case Value::Kind::Null: return std::string("NULL");
    case Value::Kind::Bool:
      // ClickHouse before 21.12 has no boolean literals; its booleans are UInt8 columns.
      if (d.literals == Literals::ClickHouse) return std::string(v.get<bool>() ? "1" : "0");
      return std::string(v.get<bool>() ? "true" : "false");
    case Value::Kind::Int: return std::to_string(v.get<std::int64_t>());
    case Value::Kind::Float: {
      const double f = v.get<double>();
      if (!std::isfinite(f)) return fail("a number that is not finite cannot be written as a literal");
      return common::format_double(f);
    }
    case Value::Kind::Text: return quote_text_literal(v.get<std::string>(), d.literals);
    // Date and Datetime hold text, which is quoted like other text and not checked here as a date.
    case Value::Kind::Date: return quote_text_literal(v.get<common::Date>().text, d.literals);
    case Value::Kind::Datetime: return quote_text_literal(v.get<common::Datetime>().text, d.literals);
    case Value::Kind::Time: {
      const auto& t = v.get<common::TimeValue>();
      if (t.is_zero()) return std::string("'0000-00-00 00:00:00'");
      return "'" + format_time_value(t) + "'";
    }
    case Value::Kind::TextList:
    case Value::Kind::DatetimeList:
    case Value::Kind::List: {
      // The elements 1 and 2 give 1,2 without brackets, and an empty list gives an empty string,
      // so the parentheses and the empty case are left to the caller.
      std::string s;
      bool first = true;
      for (const auto& e : v.elements()) {
        if (e.is_list()) return fail("a list inside a list cannot be written as a literal");
        auto l = literal(e, d);
        // One element that cannot be written fails the whole list.
        if (!l) return l;
        if (!first) s += ',';
        first = false;
        s += *l;
      }
      return s;
    }
  }
  return fail("unknown value kind");
}

}  // namespace cache_connector::abstract_sql_builder
