/*
 * Builds a query as a chain of copied handles and turns it into SQL only when it is run or asked
 * for. The chaining methods store conditions, orderings and bounds; the rendering methods pass the
 * conditions to render, which recurses into groups and calls expand to pair placeholders with
 * arguments. Text and parameters are appended in step, because parameters bind by position. The
 * dialect is supplied only at rendering, so one handle can run on different clients.
 */
#include "common/backend/db-connector/query.hpp"

#include <algorithm>
#include <cctype>

namespace db_connector {

Query Query::table(std::string name) const {
  Query q = *this;
  q.table_ = std::move(name);
  return q;
}

Query Query::select(std::string columns) const {
  Query q = *this;
  q.select_ = std::move(columns);
  return q;
}

Query Query::where(std::string condition, std::vector<Arg> args) const {
  Query q = *this;
  q.conds_.push_back(Condition{false, std::move(condition), std::move(args), nullptr, std::nullopt});
  return q;
}

Query Query::or_where(std::string condition, std::vector<Arg> args) const {
  Query q = *this;
  // The first condition has nothing before it to join to, so OR is recorded only from the second
  // on.
  q.conds_.push_back(Condition{!conds_.empty(), std::move(condition), std::move(args), nullptr, std::nullopt});
  return q;
}

Query Query::where(const Query& group) const {
  // An empty group would render as (), which is not valid SQL, so it adds nothing. Only the
  // group's conditions are taken, as a copy; its order and limit are ignored.
  if (group.conds_.empty()) return *this;
  Query q = *this;
  q.conds_.push_back(
      Condition{false, "", {}, std::make_shared<const std::vector<Condition>>(group.conds_), std::nullopt});
  return q;
}

Query Query::or_where(const Query& group) const {
  if (group.conds_.empty()) return *this;
  Query q = *this;
  q.conds_.push_back(
      Condition{!conds_.empty(), "", {}, std::make_shared<const std::vector<Condition>>(group.conds_), std::nullopt});
  return q;
}

Query Query::where_in(std::string key, std::vector<db::Value> values) const {
  Query q = *this;
  Condition c;
  c.in_key = std::move(key);
  c.args.emplace_back(std::move(values));
  q.conds_.push_back(std::move(c));
  return q;
}

Query Query::order(std::string item) const {
  Query q = *this;
  q.orders_.push_back(std::move(item));
  return q;
}

Query Query::limit(int64_t n) const {
  Query q = *this;
  q.limit_ = n;
  return q;
}

Query Query::offset(int64_t n) const {
  Query q = *this;
  q.offset_ = n;
  return q;
}

// Texts are quoted so that commas, braces and the word NULL inside them stay data: a null value
// gives NULL, the text NULL gives "NULL".
std::optional<std::string> pg_array_literal(const std::vector<db::Value>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    const db::Value& v = values[i];
    switch (v.kind()) {
      case db::Value::Kind::Null: out += "NULL"; break;
      case db::Value::Kind::Bool: out += *v.get_if<bool>() ? "t" : "f"; break;
      case db::Value::Kind::Int: out += std::to_string(*v.get_if<int64_t>()); break;
      case db::Value::Kind::Uint: out += std::to_string(*v.get_if<uint64_t>()); break;
      case db::Value::Kind::Text: {
        out += '"';
        for (char ch : *v.get_if<std::string>()) {
          if (ch == '"' || ch == '\\') out += '\\';
          out += ch;
        }
        out += '"';
        break;
      }
      default: return std::nullopt;
    }
  }
  out += '}';
  return out;
}

namespace {

// Looks for OR anywhere in the text, in upper or lower case. A match inside a literal or nested
// parentheses only costs an extra pair of parentheses.
bool has_top_level_or(const std::string& s) {
  std::string u(s);
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return u.find(" OR ") != std::string::npos;
}

// Replaces each '?' (outside quotes; "??" stays a literal) with its argument's placeholders.
void expand(const std::string& sql, const std::vector<Arg>& args, Sql& out) {
  size_t k = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t e = sql.find(c, i + 1);
      // An unclosed quote takes the rest of the text, so no ? after it is bound.
      if (e == std::string::npos) e = sql.size() - 1;
      out.text.append(sql, i, e - i + 1);
      i = e;
      continue;
    }
    if (c == '?' && i + 1 < sql.size() && sql[i + 1] == '?') {
      out.text += "??";
      ++i;
      continue;
    }
    if (c != '?' || k >= args.size()) {
      out.text += c;
      continue;
    }
    const Arg& a = args[k++];
    if (!a.list) {
      out.text += '?';
      out.params.push_back(a.value);
    } else if (a.list->empty()) {
      out.text += "NULL";
    } else {
      for (size_t j = 0; j < a.list->size(); ++j) {
        if (j) out.text += ',';
        out.text += '?';
        out.params.push_back((*a.list)[j]);
      }
    }
  }
}

// Conditions are joined flat, so SQL precedence applies: a, b and then or_where c reads as (a AND
// b) OR c. Other nesting needs a group.
void render(db::Dialect d, const std::vector<Query::Condition>& conds, Sql& out) {
  for (size_t i = 0; i < conds.size(); ++i) {
    const auto& c = conds[i];
    if (i) out.text += c.or_join ? " OR " : " AND ";
    if (c.group) {
      out.text += '(';
      render(d, *c.group, out);
      out.text += ')';
    } else if (c.in_key) {
      const auto& list = *c.args.front().list;
      std::optional<std::string> arr;
      if (d == db::Dialect::Postgres) arr = pg_array_literal(list);
      if (arr) {
        // One array parameter keeps the statement text the same for each list length, so a
        // prepared statement can be reused. An empty list gives {}, which matches no row.
        out.text += *c.in_key + " = ANY(?)";
        out.params.emplace_back(*arr);
      } else {
        expand(*c.in_key + " IN (?)", c.args, out);
      }
    } else {
      // AND binds tighter than OR: "a = 1 OR b = 2" followed by "c = 3" would otherwise read as a
      // = 1 OR (b = 2 AND c = 3). A lone condition needs no parentheses.
      bool wrap = conds.size() > 1 && has_top_level_or(c.sql);
      if (wrap) out.text += '(';
      expand(c.sql, c.args, out);
      if (wrap) out.text += ')';
    }
  }
}

}  // namespace

Sql Query::where_sql(db::Dialect d) const {
  Sql out;
  render(d, conds_, out);
  return out;
}

Sql Query::to_sql(db::Dialect d) const {
  Sql out;
  out.text = "SELECT " + select_ + " FROM " + table_;
  if (!conds_.empty()) {
    out.text += " WHERE ";
    render(d, conds_, out);
  }
  if (!orders_.empty()) {
    out.text += " ORDER BY ";
    for (size_t i = 0; i < orders_.size(); ++i) {
      if (i) out.text += ", ";
      out.text += orders_[i];
    }
  }
  // MySQL and SQLite take OFFSET only after a LIMIT: the largest one stands for "no limit".
  bool limit_needed = limit_ || (offset_ && d != db::Dialect::Postgres);
  // offset(5) alone gives LIMIT ? OFFSET ? with -1 and 5 on SQLite, but only OFFSET ? on
  // PostgreSQL. These parameters follow those of WHERE, as their placeholders do.
  if (limit_needed) {
    out.text += " LIMIT ?";
    if (limit_) out.params.emplace_back(*limit_);
    else if (d == db::Dialect::Mysql) out.params.emplace_back(uint64_t(18446744073709551615ull));
    else out.params.emplace_back(int64_t(-1));
  }
  if (offset_) {
    out.text += " OFFSET ?";
    out.params.emplace_back(*offset_);
  }
  return out;
}

Sql Query::to_count_sql(db::Dialect d) const {
  Sql out;
  // count() reads the column by this alias, so both must change together.
  out.text = "SELECT count(*) AS count FROM " + table_;
  if (!conds_.empty()) {
    out.text += " WHERE ";
    render(d, conds_, out);
  }
  return out;
}

Result<db::QueryResult> Query::find(const tools::platform::Ctx& ctx, db::Conn& c) const {
  Sql s = to_sql(c.dialect());
  return c.query(ctx, s.text, s.params);
}

Result<db::QueryResult> Query::find(const tools::platform::Ctx& ctx, db::Pool& p) const {
  Sql s = to_sql(p.dialect());
  return p.query(ctx, s.text, s.params);
}

Result<int64_t> Query::count(const tools::platform::Ctx& ctx, db::Conn& c) const {
  Sql s = to_count_sql(c.dialect());
  auto row = KV_TRY(c.query_row(ctx, s.text, s.params));
  return row.get<int64_t>("count");
}

Result<int64_t> Query::count(const tools::platform::Ctx& ctx, db::Pool& p) const {
  auto c = KV_TRY(p.acquire(ctx));
  return count(ctx, *c);
}

}  // namespace db_connector
