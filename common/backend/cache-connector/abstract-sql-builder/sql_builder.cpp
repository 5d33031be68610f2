/*
 * Turns a group of rules into SQL, either as finished text or as a Statement that still carries
 * its arguments. MakeQueryCommon builds the core: the first rule gives the FROM table, later rules
 * give joins, and each rule adds its filters, select expressions and group columns.
 * FinalSelectColumns may wrap that core in an outer select, and MakeQueryPagination puts sorts,
 * limit and offset on the outermost statement; the count variants skip both steps. The text path
 * finally adjusts quoting and writes the arguments into the text.
 */
#include "common/backend/cache-connector/abstract-sql-builder/sql_builder.hpp"

#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "common/backend/cache-connector/common/functions.hpp"

namespace cache_connector::abstract_sql_builder {

using common::Date;
using common::Datetime;
using common::RuleColumn;
using common::ValueList;
using tools::platform::fail;

// Changes ASCII letters only and ignores the locale, so keywords compare the same everywhere and
// other bytes pass through untouched.
std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Expects an upper-case word. The plain, START and END variants share a form because they differ
// only in where PrepareValue puts the % in the argument.
PatternForm pattern_form(std::string_view w) {
  if (w == "LIKE" || w == "START_LIKE" || w == "END_LIKE") return PatternForm::Like;
  if (w == "NLIKE" || w == "NSTART_LIKE" || w == "NEND_LIKE") return PatternForm::NotLike;
  if (w == "LIKE_I" || w == "START_LIKE_I" || w == "END_LIKE_I") return PatternForm::LikeI;
  if (w == "NLIKE_I" || w == "NSTART_LIKE_I" || w == "NEND_LIKE_I") return PatternForm::NotLikeI;
  return PatternForm::None;
}

// Splits nulls from the other values, since SQL's IN never matches NULL. A null is overwritten by
// the last element, so order is not kept in general: {null, 1, 2} becomes {2, 1}. At the first
// invalid value it stops with ok set to false, and rest is then only partly processed.
FilterNullResult filterNull(const SqlBuilderInterface& impl, const ValueList& list) {
  FilterNullResult r;
  r.rest = list;
  std::size_t i = 0;
  while (i < r.rest.size()) {
    if (r.rest[i].is_null()) {
      r.had_null = true;
      r.rest[i] = std::move(r.rest.back());
      r.rest.pop_back();
      continue;  // the element moved in is examined next
    }
    if (!impl.IsValidValue(r.rest[i])) {
      r.ok = false;
      return r;
    }
    ++i;
  }
  return r;
}

std::vector<std::string> getRangeSlice(const Value& v) {
  std::vector<std::string> out;
  if (!v.is_list()) return out;
  for (const auto& e : v.elements()) {
    switch (e.kind()) {
      // An empty entry stands for an open bound and keeps its place in the range: {null,
      // "2024-12-31"} gives {"", "2024-12-31"}, so the date is still the upper bound. False, zero
      // and empty dates below are treated the same way.
      case Value::Kind::Null: out.emplace_back(); break;
      case Value::Kind::Text: out.push_back(e.get<std::string>()); break;
      case Value::Kind::Bool:
        if (!e.get<bool>()) out.emplace_back();
        break;
      case Value::Kind::Int:
        if (e.get<std::int64_t>() == 0) out.emplace_back();
        break;
      case Value::Kind::Float:
        if (e.get<double>() == 0) out.emplace_back();
        break;
      case Value::Kind::Date:
        if (e.get<Date>().text.empty()) out.emplace_back();
        break;
      case Value::Kind::Datetime:
        if (e.get<Datetime>().text.empty()) out.emplace_back();
        break;
      default: break;  // any other element gives no bound
    }
  }
  return out;
}

// ---- text front doors ---------------------------------------------------------------------------------

Result<std::string> AbstractSqlBuilder::Build(std::string_view dialect, const RuleGroup& rules) const {
  auto d = Dialect::by_name(dialect);
  if (!d) return fail(d.error());
  if (rules.empty()) return fail(errRuleValidation());
  return MakeQuery(Statement(*d), rules);
}

Result<std::string> AbstractSqlBuilder::BuildCount(std::string_view dialect, const RuleGroup& rules) const {
  auto d = Dialect::by_name(dialect);
  if (!d) return fail(d.error());
  if (rules.empty()) return fail(errRuleValidation());
  return MakeQueryCount(Statement(*d), rules);
}

Result<std::string> AbstractSqlBuilder::BuildInsert(std::string_view dialect, std::string_view table,
                                                    const RowMap& row) const {
  auto d = Dialect::by_name(dialect);
  if (!d) return fail(d.error());
  auto ident = [&](std::string_view name) {
    if (d->name == "sqlserver") {
      std::string s;
      QuoteToMsSql(s, name);
      return s;
    }
    return quote_ident(name, *d);
  };
  // Names and values grow in the same pass, which keeps the nth value under the nth column. A
  // value with no literal form in the dialect fails the whole insert.
  std::string cols, vals;
  for (const auto& [name, value] : row) {  // ascending order of name
    auto lit = literal(value, *d);
    if (!lit) return fail(lit.error());
    if (!cols.empty()) {
      cols += ',';
      vals += ',';
    }
    cols += ident(name);
    vals += *lit;
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", ident(table), cols, vals);
}

// ---- expressions ------------------------------------------------------------------------------------

std::string AbstractSqlBuilder::CastToDate(const std::string& expr) const {
  return fmt::format("CAST({} AS DATE)", expr);
}

std::string AbstractSqlBuilder::CastToDatetime(const std::string& expr) const {
  // parseDateTime64BestEffort is a ClickHouse function, so this form suits only that database.
  return fmt::format("parseDateTime64BestEffort({})", expr);
}

// Function names are matched exactly, in upper case. An empty or unknown name returns the
// expression unchanged, which is how plain columns pass through. MEDIAN is an error here because
// it needs a builder that supplies its own form, such as MedianJoinSqlBuilder.
Result<std::string> AbstractSqlBuilder::CreateFunExp(const Statement&, std::string_view fun,
                                                     const std::string& x) const {
  if (fun == "AVG") return "AVG(" + x + ")";
  if (fun == "SUM") return "SUM(" + x + ")";
  if (fun == "MAX") return "MAX(" + x + ")";
  if (fun == "MIN") return "MIN(" + x + ")";
  if (fun == "FIRST") return "FIRST(" + x + ")";
  if (fun == "LAST") return "LAST(" + x + ")";
  if (fun == "COUNT") return "COUNT(" + x + ")";
  if (fun == "COUNT_DISTINCT") return "COUNT(DISTINCT " + x + ")";
  if (fun == "MEDIAN") return fail("func median not implemented");
  return x;
}

// The alias must arrive already quoted, as it is written into the text unchanged.
std::string AbstractSqlBuilder::MakeAsOrPath(const std::string& expr, const std::string& alias) const {
  if (alias.empty()) return expr;
  return fmt::format("({}) AS {}", expr, alias);
}

std::string AbstractSqlBuilder::GetJoinStatement(std::string_view join_type) const {
  const auto w = to_upper(join_type);
  if (w == "INNER") return "INNER JOIN";
  if (w == "FULL OUTER") return "FULL OUTER JOIN";
  if (w == "RIGHT OUTER") return "RIGHT OUTER JOIN";
  // Anything not matched above becomes a left join, including the one-word forms "FULL" and
  // "RIGHT".
  return "LEFT JOIN";
}

// Quotes each part by itself and joins them with dots, so a dot inside a part stays within its
// quotes: {"db", "a.b"} gives "db"."a.b" with double quotes. ReplaceQuote later looks for such
// dotted names.
std::string AbstractSqlBuilder::SqlQueryPath(const Statement& stmt, const std::vector<std::string>& parts) const {
  const char q = quoter_by_dialect(stmt.dialect().name);
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '.';
    out += quote_ident(p, q, backslash_escapes(stmt.dialect()));
  }
  return out;
}

// Joins pieces that are already quoted and adds no quoting. An empty piece is left out, so a
// column with no path does not start with a dot.
std::string AbstractSqlBuilder::SqlQueryPathJoin(const std::vector<std::string>& parts) const {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// ---- values -------------------------------------------------------------------------------------------

Value AbstractSqlBuilder::ValueIsBool(bool b) const { return Value{b}; }

// Sends every bool, also inside nested lists, through ValueIsBool, so how a bool is represented is
// decided in one place.
Value AbstractSqlBuilder::FixPtrValue(const Value& v) const {
  if (auto* b = v.get_if<bool>()) return ValueIsBool(*b);
  if (v.is_list()) {
    ValueList out;
    out.reserve(v.list_size());
    for (const auto& e : v.elements()) out.push_back(FixPtrValue(e));
    return Value{std::move(out)};
  }
  return v;
}

// Decides whether a value can stand behind a comparison. Null, a Date with no text, an empty list
// and a list holding any such element are refused; an empty text is accepted.
bool AbstractSqlBuilder::IsValidValue(const Value& v) const {
  if (v.is_null()) return false;
  if (auto* d = v.get_if<Date>()) return !d->text.empty();
  if (v.is_list()) {
    if (v.list_size() == 0) return false;
    for (const auto& e : v.elements())
      if (!IsValidValue(e)) return false;
    return true;
  }
  return true;
}

// The wildcard goes into the argument, not the SQL text: "c" becomes "%c%" for LIKE, "c%" for
// START_LIKE and "%c" for END_LIKE. Pattern words turn the value into text, while other words keep
// its type.
Value AbstractSqlBuilder::PrepareValue(const Value& v, const std::string& word) const {
  if (word == "LIKE" || word == "NLIKE" || word == "LIKE_I" || word == "NLIKE_I") return Value{"%" + v.text() + "%"};
  if (word == "START_LIKE" || word == "NSTART_LIKE" || word == "START_LIKE_I" || word == "NSTART_LIKE_I")
    return Value{v.text() + "%"};
  if (word == "END_LIKE" || word == "NEND_LIKE" || word == "END_LIKE_I" || word == "NEND_LIKE_I")
    return Value{"%" + v.text()};
  return FixPtrValue(v);
}

// ---- filters ------------------------------------------------------------------------------------------

Status AbstractSqlBuilder::MakeFilter(Statement& stmt, const Rule& rule, const std::string& path) const {
  auto cond = MakeFilterDeep(stmt, path, rule.Filter);
  if (!cond) return fail(cond.error());
  // Filters that yield nothing add no condition, which avoids an empty WHERE entry.
  if (!cond->text.empty()) stmt.add_where(std::move(*cond));
  return {};
}

// Turns one level of filters into a parenthesised condition with its arguments in placeholder
// order. Each item that yields a condition is kept together with its connector, and the pieces are
// joined at the end, so skipped items leave no stray AND or OR. leaf_args chooses the arguments of
// each plain condition on this level.
Result<SqlPart> AbstractSqlBuilder::filter_walk(const Statement& stmt, const std::string& path,
                                                const std::vector<RuleFilter>& items, const LeafArgs& leaf_args) const {
  struct Yield {
    SqlPart part;
    // Points into items, which outlives this list; the temporary filters made for a range are
    // never pointed at.
    const std::string* logical;
  };
  std::vector<Yield> yields;
  for (const auto& item : items) {
    if (!item.Child.empty()) {
      auto sub = MakeFilterDeep(stmt, path, item.Child);
      if (!sub) return fail(sub.error());
      if (!sub->text.empty()) yields.push_back({std::move(*sub), &item.Logical});
      continue;
    }
    const std::string word = to_upper(item.Action);
    // Tested before the name check because this action needs no column. A condition that is never
    // true keeps the item's effect inside its group, where dropping it would let more rows
    // through.
    if (word == common::kActionNoRows) {
      yields.push_back({SqlPart{"1 = 0", {}}, &item.Logical});
      continue;
    }
    if (item.Name.empty()) {
      if (word.empty()) continue;  // a group left without members
      // A condition on no column cannot be met as written; left out, it would widen what its group selects.
      return fail_wrap(
          errRuleValidation(),
          fmt::format("AbstractSqlBuilder MakeFilterDeep filter with action \"{}\" names no column", item.Action));
    }
    const std::string owner = item.Table ? SqlQueryPath(stmt, *item.Table) : path;
    const std::string column = SqlQueryPathJoin({owner, SqlQueryPath(stmt, item.Name)});
    if (word == "DATE_RANGE" || word == "NDATE_RANGE") {
      // A range becomes up to two ordinary comparisons, run through the same path as written
      // filters. They need the item's table so that they resolve to the same column. With both
      // bounds open the result is empty and the range adds no condition.
      auto bounds = MakeRangeRule(item.Name, word, item.Value);
      for (auto& b : bounds) b.Table = item.Table;
      auto sub = MakeFilterDeep(stmt, path, bounds);
      if (!sub) return fail(sub.error());
      if (!sub->text.empty()) yields.push_back({std::move(*sub), &item.Logical});
      continue;
    }
    // Works on a copy because MakeFilterExp may rewrite the value. The arguments must be taken
    // after that call: for IN {1.0, null, 2.5} the null moves into the text and the argument list
    // holds only 1.0 and 2.5.
    RuleFilter leaf{item.Name, item.Action, item.Value, item.Logical, {}, item.Table};
    std::string cond = MakeFilterExp(column, word, leaf);
    // No text means an unknown action or a value that does not fit it. This is an error, as
    // leaving the condition out would change which rows are selected.
    if (cond.empty())
      return fail_wrap(errRuleValidation(), fmt::format("AbstractSqlBuilder MakeFilterDeep filter on \"{}\" with "
                                                        "action \"{}\" has no condition for its value",
                                                        item.Name, item.Action));
    auto args = leaf_args(leaf, word, cond);
    yields.push_back({SqlPart{std::move(cond), std::move(args)}, &item.Logical});
  }
  SqlPart out;
  if (yields.empty()) return out;
  out.text = "(";
  for (std::size_t i = 0; i < yields.size(); ++i) {
    // An item's connector links it to the next one, so that of the last item is unused, and
    // anything but OR counts as AND. Items a (OR), b (AND), c give "(a OR b AND c)", where SQL
    // binds the AND first.
    if (i > 0) out.text += to_upper(*yields[i - 1].logical) == "OR" ? " OR " : " AND ";
    out.text += yields[i].part.text;
    for (auto& a : yields[i].part.args) out.args.push_back(std::move(a));
  }
  out.text += ")";
  return out;
}

Result<SqlPart> AbstractSqlBuilder::MakeFilterDeep(const Statement& stmt, const std::string& path,
                                                   const std::vector<RuleFilter>& items) const {
  return filter_walk(stmt, path, items, [this](const RuleFilter& leaf, const std::string& word, const std::string&) {
    std::vector<Value> args;
    // A null value is written as "is null" or "is not null" with no placeholder, so it must not
    // add an argument.
    if (!leaf.Value.is_null()) args.push_back(PrepareValue(leaf.Value, word));
    return args;
  });
}

// Returns the condition text with ? for the value, or "" when the action and value do not fit
// together. The IN and NIN branches may change item.Value to match the text they return.
std::string AbstractSqlBuilder::MakeFilterExp(const std::string& column, const std::string& word,
                                              RuleFilter& item) const {
  // For a date value the column is cast as well, so a column with a time part is compared by day.
  const std::string x = common::IsValueDate(item.Value) ? CastToDate(column) : column;
  const bool null = item.Value.is_null();
  if (word == "IN") return MakeInExpr(item.Value, x);
  if (word == "NIN") return MakeNinExpr(item.Value, x);
  if (word == "EQ") return null ? x + " is null" : IsValidValue(item.Value) ? x + " = ?" : "";
  if (word == "NEQ") return null ? x + " is not null" : IsValidValue(item.Value) ? x + " != ?" : "";
  // From here on null is refused too, since an ordering or a pattern has no null form.
  if (!IsValidValue(item.Value)) return "";
  if (word == "GT") return x + " > ?";
  if (word == "LT") return x + " < ?";
  if (word == "GTE") return x + " >= ?";
  if (word == "LTE") return x + " <= ?";
  switch (pattern_form(word)) {
    case PatternForm::Like: return x + " LIKE ?";
    case PatternForm::NotLike: return x + " NOT LIKE ?";
    case PatternForm::LikeI: return x + " ILIKE ?";
    case PatternForm::NotLikeI: return x + " NOT ILIKE ?";
    case PatternForm::None: break;
  }
  return "";
}

// Keeps text and value in step: {1.0, null} gives "(x IN (?) or x is null)" with {1.0} left as the
// value, {null} alone gives "x is null", and a list without nulls gives "x IN (?)".
std::string AbstractSqlBuilder::MakeInExpr(Value& value, const std::string& x) const {
  if (auto* list = value.get_if<ValueList>()) {
    auto r = filterNull(*this, *list);
    if (!r.ok) return "";
    const bool rest_empty = r.rest.empty();
    value = Value{std::move(r.rest)};
    if (r.had_null && !rest_empty) return fmt::format("({} IN (?) or {} is null)", x, x);
    if (r.had_null) {
      // Clearing the value tells the argument step that this text has no placeholder.
      value = Value{};
      return x + " is null";
    }
    return x + " IN (?)";
  }
  if (value.is_null()) return x + " IS NULL";
  return IsValidValue(value) ? x + " IN (?)" : "";
}

// NOT IN is not true for a NULL column in SQL, so null rows must be let in by name. {7.0} gives
// "(x NOT IN (?) OR x IS NULL)" and keeps them, {7.0, null} gives "(x NOT IN (?))" and drops them,
// and {null} alone gives "x is not null".
std::string AbstractSqlBuilder::MakeNinExpr(Value& value, const std::string& x) const {
  if (auto* list = value.get_if<ValueList>()) {
    auto r = filterNull(*this, *list);
    if (!r.ok) return "";
    const bool rest_empty = r.rest.empty();
    value = Value{std::move(r.rest)};
    if (!r.had_null) return fmt::format("({} NOT IN (?) OR {} IS NULL)", x, x);
    if (!rest_empty) return fmt::format("({} NOT IN (?))", x);
    value = Value{};
    return x + " is not null";
  }
  if (value.is_null()) return x + " IS NOT NULL";
  return IsValidValue(value) ? fmt::format("({} NOT IN (?) OR {} IS NULL)", x, x) : "";
}

// Builds the comparisons of a date range. {"2024-01-01", "2024-12-31"} gives GTE the first AND LTE
// the second; negated, it gives LT the first OR GT the second, the rows outside the range.
std::vector<RuleFilter> AbstractSqlBuilder::MakeRangeRule(const std::string& name, const std::string& word,
                                                          const Value& value) const {
  auto bounds = getRangeSlice(value);
  if (bounds.size() > 2) bounds.resize(2);
  const bool negated = word == "NDATE_RANGE";
  const char* ops[2] = {negated ? "LT" : "GTE", negated ? "GT" : "LTE"};
  const std::string connector = negated ? "OR" : "AND";
  std::vector<RuleFilter> items;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const auto& b = bounds[i];
    // An open bound is skipped, but the operator is still picked by position, so a lone second
    // entry remains the upper bound.
    if (b.empty() || b == "null") continue;
    // Text that is neither a date nor a date-time leaves the value null. The comparison then has
    // no condition, and filter_walk reports an error instead of ignoring the bound.
    Value v;
    if (common::is_date_text(b)) v = Date{b};
    else if (common::is_datetime_text(b)) v = Datetime{b};
    items.push_back(RuleFilter{name, ops[i], std::move(v), connector, {}});
  }
  return items;
}

// ---- statement steps ------------------------------------------------------------------------------------

Status AbstractSqlBuilder::MakeJoin(Statement& stmt, const Rule& rule, const std::string& path) const {
  // All four join fields are required, and a missing one fails the build. Only rules after the
  // first get here, since the first one supplies the FROM table.
  if (!rule.JoinType) return fail("JoinType is nil");
  if (!rule.ForeignKey) return fail("ForeignKey is nil");
  if (!rule.JoinTable) return fail("JoinTable is nil");
  if (!rule.JoinColumn) return fail("JoinColumn is nil");
  const auto keyword = GetJoinStatement(*rule.JoinType);
  const auto left = SqlQueryPathJoin({path, SqlQueryPath(stmt, *rule.ForeignKey)});
  const auto right = SqlQueryPathJoin({SqlQueryPath(stmt, *rule.JoinTable), SqlQueryPath(stmt, *rule.JoinColumn)});
  // With type inner, table collection_2, key ref and target collection_1.col_1 this reads: INNER
  // JOIN "collection_2" on "collection_2"."ref" = "collection_1"."col_1".
  stmt.add_join(SqlPart{fmt::format("{} {} on {} = {}", keyword, path, left, right), {}});
  return {};
}

// Appends the rule's expressions to the select list shared by all rules. It may also add to
// rule.Group, so MakeGroup has to run after it.
Status AbstractSqlBuilder::SelectColumns(Statement& stmt, Rule& rule, const std::string& path,
                                         std::vector<std::string>& select) const {
  const std::set<std::string> noted(rule.Group.begin(), rule.Group.end());
  for (const auto& col : rule.Column) {
    const auto expr = SqlQueryPathJoin({path, SqlQueryPath(stmt, col.Name)});
    const auto alias = SqlQueryPath(stmt, col.As);
    if (col.Fun == "DISTINCT") {
      // DISTINCT is expressed by grouping on the column. One that was already a group column at
      // the start is not added again.
      if (!noted.contains(col.Name)) rule.Group.push_back(col.Name);
      select.push_back(MakeAsOrPath(expr, alias));
      continue;
    }
    auto e = CreateFunExp(stmt, col.Fun, expr);
    if (!e) return fail(e.error());
    select.push_back(MakeAsOrPath(*e, alias));
  }
  return {};
}

void AbstractSqlBuilder::MakeGroup(Statement& stmt, const Rule& rule, const std::string& path) const {
  for (const auto& g : rule.Group) stmt.add_group(SqlQueryPathJoin({path, SqlQueryPath(stmt, g)}));
}

// Takes the statement by value and returns it filled in, so the caller's handle is not changed.
// The first failing step ends the build.
Result<Statement> AbstractSqlBuilder::MakeQueryCommon(Statement stmt, const RuleGroup& rules) const {
  if (rules.empty()) return fail(errRuleValidation());
  stmt.set_from(SqlPart{SqlQueryPath(stmt, rules.front().TableName), {}});
  std::vector<std::string> select;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // A copy, because SelectColumns may append group columns and the caller's rules must stay as
    // they are.
    Rule rule = rules[i];
    const auto path = SqlQueryPath(stmt, rule.TableName);
    if (i > 0) {
      auto st = MakeJoin(stmt, rule, path);
      if (!st) return fail(st.error());
    }
    if (auto f = MakeFilter(stmt, rule, path); !f) return fail(f.error());
    auto st = SelectColumns(stmt, rule, path, select);
    if (!st) return fail(st.error());
    MakeGroup(stmt, rule, path);
  }
  // Without any expression the statement keeps the select list it came with.
  if (!select.empty()) {
    std::string list;
    for (std::size_t i = 0; i < select.size(); ++i) {
      if (i) list += ", ";
      list += select[i];
    }
    stmt.set_select(std::move(list));
  }
  return stmt;
}

// When some rule names Select columns, the inner query becomes subquery t and the outer one picks
// only those names, which must be visible as inner aliases or columns. The outer statement starts
// from base.fresh(), so nothing is applied twice. With no Select at all the inner query is
// returned unwrapped.
Statement AbstractSqlBuilder::FinalSelectColumns(const Statement& base, Statement inner, const RuleGroup& rules) const {
  std::string list;
  for (const auto& r : rules)
    for (const auto& s : r.Select) {
      if (!list.empty()) list += ", ";
      list += SqlQueryPath(base, s);
    }
  if (list.empty()) return inner;
  Statement out = base.fresh();
  out.set_select(std::move(list));
  out.set_from(inner.subquery("t"));
  return out;
}

void AbstractSqlBuilder::MakeSort(Statement& stmt, const Rule& rule, const std::string& path) const {
  std::unordered_map<std::string, const RuleColumn*> by_name;
  // A column listed more than once keeps its last entry. In the "aggregates" fixture col_2 appears
  // as s, a, lo and hi, so a descending sort on col_2 orders by "hi".
  for (const auto& c : rule.Column) by_name[c.Name] = &c;
  for (const auto& s : rule.Sort) {
    auto it = by_name.find(s.Name);
    // A sort on a name that is no rule column is ignored without an error.
    if (it == by_name.end()) continue;
    const char* dir = s.Direction == common::kOrderDesc ? "DESC" : "ASC";
    // The alias is preferred because it names the computed value, and it is also the name that
    // remains visible outside the subquery made by FinalSelectColumns.
    if (!it->second->As.empty()) stmt.add_order(fmt::format("{} {}", SqlQueryPath(stmt, it->second->As), dir));
    else stmt.add_order(fmt::format("{} {}", SqlQueryPathJoin({path, SqlQueryPath(stmt, s.Name)}), dir));
  }
}

// Sorts add up in rule order, but a statement has one limit and one offset, so for each of them
// the last rule that sets it wins. The two may come from different rules.
Statement AbstractSqlBuilder::MakeQueryPagination(Statement stmt, const RuleGroup& rules) const {
  std::optional<std::int64_t> limit, offset;
  for (const auto& r : rules) {
    MakeSort(stmt, r, SqlQueryPath(stmt, r.TableName));
    if (r.Limit) limit = r.Limit;
    if (r.Offset) offset = r.Offset;
  }
  if (limit) stmt.set_limit(*limit);
  if (offset) stmt.set_offset(*offset);
  return stmt;
}

// The wrapper has to come before the pagination, so that sorting and limits apply to the final
// rows.
Result<std::string> AbstractSqlBuilder::MakeQuery(const Statement& handle, const RuleGroup& rules) const {
  auto inner = MakeQueryCommon(handle.fresh(), rules);
  if (!inner) return fail_wrap(inner.error(), "makeQuery ToSQL failed");
  Statement stmt = FinalSelectColumns(handle.fresh(), std::move(*inner), rules);
  stmt = MakeQueryPagination(std::move(stmt), rules);
  SqlPart part = stmt.to_part();
  // Runs while values are still placeholders, so the text of a value is not scanned for quoted
  // names.
  part.text = ReplaceQuote(handle, part.text, rules);
  auto text = inline_part(part, handle.dialect());
  if (!text) return fail_wrap(text.error(), "makeQuery ToSQL failed");
  return text;
}

// Counts the rows of the core query, so a grouped query counts its groups. Sorts, limits, offsets
// and outer selects are left out, which makes the result the total before paging.
Result<std::string> AbstractSqlBuilder::MakeQueryCount(const Statement& handle, const RuleGroup& rules) const {
  auto inner = MakeQueryCommon(handle.fresh(), rules);
  if (!inner) return fail(inner.error());
  SqlPart part = inner->to_part();
  part.text = "SELECT count(*) FROM (" + part.text + ") as s";
  part.text = ReplaceQuote(handle, part.text, rules);
  return inline_part(part, handle.dialect());
}

Result<Statement> AbstractSqlBuilder::MapperBuild(const Statement& handle, const RuleGroup& rules) const {
  if (rules.empty()) return fail(errRuleValidation());
  // Builds on the handle itself, not on a fresh statement as MakeQuery does, so what the caller
  // has already put on it becomes part of the inner query. Only the outer wrapper starts fresh.
  auto inner = MakeQueryCommon(handle, rules);
  if (!inner) return fail_wrap(inner.error(), "AbstractSqlBuilder MapperBuild makeQueryCommon failed");
  Statement stmt = FinalSelectColumns(handle.fresh(), std::move(*inner), rules);
  return MakeQueryPagination(std::move(stmt), rules);
}

Result<Statement> AbstractSqlBuilder::MapperBuildCount(const Statement& handle, const RuleGroup& rules) const {
  if (rules.empty()) return fail(errRuleValidation());
  auto inner = MakeQueryCommon(handle, rules);
  if (!inner) return fail_wrap(inner.error(), "AbstractSqlBuilder MapperBuildCount makeQueryCommon failed");
  Statement count = handle.fresh();
  // The built query becomes subquery ss, so its grouping is finished before the rows are counted.
  count.set_select("count(*)");
  count.set_from(inner->subquery("ss"));
  return count;
}

namespace {

// Gathers the dotted column and table names at every depth of nested groups.
void collect_filter_names(const std::vector<RuleFilter>& items, std::set<std::string>& out) {
  for (const auto& f : items) {
    if (f.Name.find('.') != std::string::npos) out.insert(f.Name);
    if (f.Table)
      for (const auto& t : *f.Table)
        if (t.find('.') != std::string::npos) out.insert(t);
    collect_filter_names(f.Child, out);
  }
}

}  // namespace

// Switches names that contain a dot from the dialect's own quote character to double quotes,
// leaving other names and the rest of the text alone. With back-quotes, `a.b` becomes "a.b" while
// `a` stays unchanged.
std::string AbstractSqlBuilder::ReplaceQuote(const Statement& stmt, const std::string& text,
                                             const RuleGroup& rules) const {
  const char q = quoter_by_dialect(stmt.dialect().name);
  // Double-quote dialects have nothing to change; in MySQL double quotes make a string, not a name, so its
  // back-quoted names stay as they are.
  if (q == '"' || stmt.dialect().name == "mysql") return text;
  // Only names that occur in the rules are rewritten, so a quoted token must match one of them in
  // full.
  std::set<std::string> dotted;
  auto add = [&](const std::string& n) {
    if (n.find('.') != std::string::npos) dotted.insert(n);
  };
  for (const auto& r : rules) {
    for (const auto& t : r.TableName) add(t);
    if (r.ForeignKey) add(*r.ForeignKey);
    if (r.JoinTable)
      for (const auto& t : *r.JoinTable) add(t);
    if (r.JoinColumn) add(*r.JoinColumn);
    for (const auto& g : r.Group) add(g);
    for (const auto& c : r.Column) add(c.Name);
    for (const auto& s : r.Sort) add(s.Name);
    collect_filter_names(r.Filter, dotted);
  }
  if (dotted.empty()) return text;
  // Rewrite whole quoted names only (never a part of a longer name), by scanning the quoted tokens.
  const bool escapes = backslash_escapes(stmt.dialect());
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Single-quoted strings are read as tokens too, so a quote character inside one is not
    // mistaken for the start of a name.
    if (c != '`' && c != '"' && c != '\'') {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::string content;
    while (j < text.size()) {
      // Undoes backslash escapes so that content holds the plain name to look up; an escaped 0
      // stands for the NUL character.
      if (escapes && text[j] == '\\' && j + 1 < text.size()) {
        content += text[j + 1] == '0' ? '\0' : text[j + 1];
        j += 2;
        continue;
      }
      if (text[j] == c) {
        // A doubled quote is one literal quote inside the name and does not end the token.
        if (j + 1 < text.size() && text[j + 1] == c) {
          content += c;
          j += 2;
          continue;
        }
        break;
      }
      content += text[j++];
    }
    // Steps past the closing quote. For a token that is never closed it stops at the end of the
    // text, so the copy below stays in range.
    const std::size_t end = j < text.size() ? j + 1 : j;
    // The plain name is quoted afresh, which applies the escaping that double quotes need. Every
    // other token is copied from the source text exactly as it was.
    if (c == q && dotted.contains(content)) out += quote_ident(content, '"', escapes);
    else out.append(text, i, end - i);
    i = end;
  }
  return out;
}

}  // namespace cache_connector::abstract_sql_builder
