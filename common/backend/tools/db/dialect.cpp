/*
 * Turns statements written with '?' placeholders into the form a database expects, and quotes
 * identifiers. One scanner cuts a statement into pieces of text and placeholders, and its callers
 * decide through two callbacks what to do with each. The dialect matters to the scanner because it
 * settles which characters open a quoted text or a comment, and so which '?' count.
 */
#include "common/backend/tools/db/dialect.hpp"

#include <cctype>

namespace tools::db {

std::string_view dialect_name(Dialect d) {
  switch (d) {
    case Dialect::Postgres: return "postgres";
    case Dialect::Sqlite: return "sqlite";
    case Dialect::Mysql: return "mysql";
  }
  return "?";
}

std::string quote_ident(Dialect d, std::string_view name) {
  char q = d == Dialect::Mysql ? '`' : '"';
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  for (char c : name) {
    // A dot closes one part and opens the next, so public.users becomes "public"."users". A name
    // that itself contains a dot cannot be expressed.
    if (c == '.') {
      out += q;
      out += '.';
      out += q;
      continue;
    }
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

namespace {

// Walks the statement, calling on_placeholder for each '?' outside quotes and comments and on_text for
// every other run of text. MySQL treats backslash as an escape inside quotes; PostgreSQL only in E'...'.
template <class OnText, class OnPh>
void scan(Dialect d, std::string_view s, OnText on_text, OnPh on_ph) {
  size_t i = 0, n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '?') {
      if (i + 1 < n && s[i + 1] == '?') {
        on_text(std::string_view("?"));
        i += 2;
        continue;
      }
      on_ph();
      ++i;
      continue;
    }
    size_t start = i;
    if (c == '\'' || c == '"' || (c == '`' && d == Dialect::Mysql)) {
      bool backslash = d == Dialect::Mysql && c != '`';
      // The E was already passed on as ordinary text, so it is found by looking back one
      // character.
      if (c == '\'' && d == Dialect::Postgres && i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e')) backslash = true;
      ++i;
      while (i < n) {
        if (backslash && s[i] == '\\' && i + 1 < n) {
          i += 2;
          continue;
        }
        // A doubled quote stays inside the literal: 'it''s ?' is one piece. A literal that is
        // never closed runs to the end of the statement.
        if (s[i] == c) {
          if (i + 1 < n && s[i + 1] == c) {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      on_text(s.substr(start, i - start));
      continue;
    }
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      size_t e = s.find('\n', i);
      i = e == std::string_view::npos ? n : e;
      on_text(s.substr(start, i - start));
      continue;
    }
    if (c == '#' && d == Dialect::Mysql) {
      size_t e = s.find('\n', i);
      i = e == std::string_view::npos ? n : e;
      on_text(s.substr(start, i - start));
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
      on_text(s.substr(start, i - start));
      continue;
    }
    if (c == '$' && d == Dialect::Postgres) {
      // $tag$ ... $tag$ (tag may be empty); $1 style parameters are passed through.
      size_t j = i + 1;
      while (j < n && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      // A tag may not begin with a digit, so the $1 in "$1$" opens no quoted body and is passed on
      // as text.
      bool tag_ok = j < n && s[j] == '$' && !(j > i + 1 && std::isdigit(static_cast<unsigned char>(s[i + 1])));
      if (tag_ok) {
        std::string_view tag = s.substr(i, j - i + 1);
        size_t e = s.find(tag, j + 1);
        i = e == std::string_view::npos ? n : e + tag.size();
        on_text(s.substr(start, i - start));
        continue;
      }
    }
    // A run of ordinary characters.
    ++i;
    // The first character is already consumed, so a lone '-' or '/' that opened nothing above
    // still moves the scan forward. The run stops at any character that might open something, and
    // the tests above decide.
    while (i < n) {
      char x = s[i];
      if (x == '?' || x == '\'' || x == '"' || x == '`' || x == '-' || x == '/' || x == '$' || x == '#') break;
      ++i;
    }
    on_text(s.substr(start, i - start));
  }
}

}  // namespace

size_t count_placeholders(std::string_view sql) {
  size_t count = 0;
  scan(
      Dialect::Postgres, sql, [](std::string_view) {}, [&] { ++count; });
  return count;
}

std::string translate_placeholders(Dialect d, std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int k = 0;
  scan(
      d, sql, [&](std::string_view t) { out += t; },
      [&] {
        // Numbers follow the order of appearance: "a = ? AND b IN (?, ?)" becomes "a = $1 AND b IN
        // ($2, $3)".
        if (d == Dialect::Postgres) {
          out += '$';
          out += std::to_string(++k);
        } else {
          out += '?';
        }
      });
  return out;
}

}  // namespace tools::db
