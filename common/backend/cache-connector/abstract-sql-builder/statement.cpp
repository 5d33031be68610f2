/*
 * Assembles a SELECT from its clauses as text with question marks plus an argument list, then
 * turns the marks into placeholders or literals. Both forms start from to_part() and go through
 * rewrite(), which pairs the nth mark with the nth argument and fails when the counts differ. All
 * mark finding rests on scan_marks(), so counting, binding and inlining skip quoted text alike.
 * Nothing here changes the statement, so it can be rendered repeatedly.
 */
#include "common/backend/cache-connector/abstract-sql-builder/statement.hpp"

#include <fmt/format.h>

namespace cache_connector::abstract_sql_builder {

using common::Value;
using tools::platform::fail;

namespace {

// Text and arguments must grow together and in the same order, since a mark finds its argument by
// position alone.
void append_part(SqlPart& to, const SqlPart& from) {
  to.text += from.text;
  to.args.insert(to.args.end(), from.args.begin(), from.args.end());
}

// Calls on_mark(position) for every "?" outside quotes and returns false when a callback fails. With
// backslash escapes a backslash inside quotes takes the next character with it.
template <class F>
bool scan_marks(std::string_view text, bool escapes, F&& on_mark) {
  // Holds the quote character that opened the token, so the other two quote kinds are plain text
  // inside it. An unclosed quote hides every later mark.
  char open = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (open != 0) {
      if (escapes && c == '\\') ++i;
      else if (c == open) open = 0;  // a doubled quote closes and reopens at once
      continue;
    }
    if (c == '"' || c == '`' || c == '\'') {
      open = c;
    } else if (c == '?') {
      if (!on_mark(i)) return false;
    }
  }
  return true;
}

// Rewrites every mark with write(arg, after_paren, out); shared by the live and the text forms.
template <class W>
Result<std::string> rewrite(const SqlPart& part, bool escapes, W&& write) {
  std::string out;
  out.reserve(part.text.size() + 8 * part.args.size());
  std::size_t next = 0, last = 0;
  std::optional<tools::platform::Error> err;
  // The scan's result can be ignored: both failing paths set err first.
  scan_marks(part.text, escapes, [&](std::size_t pos) {
    if (next >= part.args.size()) {
      err = tools::platform::Error(
          fmt::format("statement has more placeholders than its {} arguments", part.args.size()));
      return false;
    }
    // Copies the text between two marks. In "a=? AND b=?" the marks are at 2 and 10, so the second
    // call copies the 7 characters from 3 on.
    out.append(part.text, last, pos - last);
    // Only the character directly before the mark counts; "( ?" with a space is not after a
    // parenthesis.
    const bool after_paren = pos > 0 && part.text[pos - 1] == '(';
    auto st = write(part.args[next++], after_paren, out);
    if (!st) {
      err = st.error();
      return false;
    }
    last = pos + 1;
    return true;
  });
  if (err) return fail(*err);
  // Catches surplus arguments; surplus marks were already refused inside the scan.
  if (next != part.args.size())
    return fail(fmt::format("statement has {} placeholders and {} arguments", next, part.args.size()));
  out.append(part.text, last, std::string::npos);
  return out;
}

}  // namespace

std::size_t count_marks(std::string_view text, bool escapes) {
  std::size_t n = 0;
  scan_marks(text, escapes, [&](std::size_t) {
    ++n;
    return true;
  });
  return n;
}

// FROM, joins and conditions are appended in the order their arguments must have. The select list,
// grouping and ordering carry no arguments, so an unquoted question mark there makes rendering
// fail.
SqlPart Statement::to_part() const {
  SqlPart p;
  p.text = "SELECT ";
  p.text += select_.empty() ? "*" : select_;
  p.text += " FROM ";
  append_part(p, from_);
  for (const auto& j : joins_) {
    p.text += ' ';
    append_part(p, j);
  }
  // Conditions are joined as they stand, so one with a top-level OR must bring its own
  // parentheses.
  for (std::size_t i = 0; i < where_.size(); ++i) {
    p.text += i == 0 ? " WHERE " : " AND ";
    append_part(p, where_[i]);
  }
  for (std::size_t i = 0; i < group_.size(); ++i) {
    p.text += i == 0 ? " GROUP BY " : ",";
    p.text += group_[i];
  }
  for (std::size_t i = 0; i < order_.size(); ++i) {
    p.text += i == 0 ? " ORDER BY " : ",";
    p.text += order_[i];
  }
  // A negative limit means no limit, while 0 is kept and yields no rows; an offset of 0 or less is
  // dropped.
  const bool has_limit = limit_.has_value() && *limit_ >= 0;
  const bool has_offset = offset_.has_value() && *offset_ > 0;
  switch (dialect_.paging) {
    case Paging::LimitOffset:
      if (has_limit) p.text += fmt::format(" LIMIT {}", *limit_);
      if (has_offset) p.text += fmt::format(" OFFSET {}", *offset_);
      break;
    case Paging::Sqlite:
      // SQLite accepts OFFSET only after LIMIT, and -1 there means unlimited.
      if (has_limit) p.text += fmt::format(" LIMIT {}", *limit_);
      else if (has_offset) p.text += " LIMIT -1";
      if (has_offset) p.text += fmt::format(" OFFSET {}", *offset_);
      break;
    case Paging::OffsetFetch:
      if (limit_.has_value() || has_offset) {
        // OFFSET and FETCH are part of ORDER BY in this form, so an unordered query gets a
        // constant ordering.
        if (order_.empty()) p.text += " ORDER BY (SELECT NULL)";
        if (has_offset) p.text += fmt::format(" OFFSET {} ROWS", *offset_);
        if (has_limit) {
          if (!has_offset) p.text += " OFFSET 0 ROW";
          p.text += fmt::format(" FETCH NEXT {} ROWS ONLY", *limit_);
        }
      }
      break;
  }
  return p;
}

// The marks stay unrendered, so the enclosing statement numbers them along with its own.
SqlPart Statement::subquery(std::string_view alias) const {
  SqlPart p;
  p.text = "(";
  append_part(p, to_part());
  p.text += ") ";
  p.text += alias;
  return p;
}

Result<BoundQuery> bind_part(const SqlPart& part, Placeholder placeholder, bool escapes) {
  BoundQuery q;
  auto put = [&](std::string& out, Value v) {
    // Pushed before the placeholder is written, so the size is its 1-based number: "id IN (?) AND
    // x = ?" with the list 7, 8 and then 5 gives "id IN ($1,$2) AND x = $3".
    q.args.push_back(std::move(v));
    switch (placeholder) {
      case Placeholder::Question: out += '?'; break;
      case Placeholder::Dollar: out += fmt::format("${}", q.args.size()); break;
      case Placeholder::AtP: out += fmt::format("@p{}", q.args.size()); break;
    }
  };
  auto text =
      rewrite(part, escapes, [&](const Value& arg, bool after_paren, std::string& out) -> tools::platform::Status {
        if (!arg.is_list()) {
          put(out, arg);
          return {};
        }
        auto elems = arg.elements();
        if (elems.empty()) {
          // IN over a null matches no row, so an empty list still gives valid SQL.
          if (after_paren) put(out, Value{});
          else out += "(NULL)";
          return {};
        }
        if (!after_paren) out += '(';
        for (std::size_t i = 0; i < elems.size(); ++i) {
          if (elems[i].is_list()) return fail("a list inside a list cannot be bound");
          if (i) out += ',';
          put(out, std::move(elems[i]));
        }
        if (!after_paren) out += ')';
        return {};
      });
  if (!text) return fail(text.error());
  q.sql = std::move(*text);
  return q;
}

Result<std::string> inline_part(const SqlPart& part, const Dialect& dialect) {
  return rewrite(part, backslash_escapes(dialect),
                 [&](const Value& arg, bool after_paren, std::string& out) -> tools::platform::Status {
                   // Handled before literal() so that an empty list never leaves empty
                   // parentheses.
                   if (arg.is_list() && arg.list_size() == 0) {
                     out += after_paren ? "NULL" : "(NULL)";
                     return {};
                   }
                   auto lit = literal(arg, dialect);
                   if (!lit) return fail(lit.error());
                   if (arg.is_list() && !after_paren) {
                     out += '(';
                     out += *lit;
                     out += ')';
                   } else {
                     out += *lit;
                   }
                   return {};
                 });
}

Result<BoundQuery> Statement::render(std::optional<Placeholder> placeholder) const {
  // Overriding the placeholder leaves the quoting rules with the dialect.
  return bind_part(to_part(), placeholder.value_or(dialect_.placeholder), backslash_escapes(dialect_));
}

Result<std::string> Statement::render_text() const { return inline_part(to_part(), dialect_); }

}  // namespace cache_connector::abstract_sql_builder
