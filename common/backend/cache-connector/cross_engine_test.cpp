// One fixture of collection operations and rule sets run on the SQLite store, PostgreSQL, MariaDB and
// ClickHouse; every engine's answer is compared row by row with the SQLite store's. Values are compared
// by kind (numbers, whatever the column type delivers them as; texts exactly; date-time instants; nulls),
// so a dialect that changes a value, loses a row, matches a filter differently or reads a text back altered is caught.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iostream>

#include "common/backend/cache-connector/abstract-sql-builder/dialect.hpp"
#include "common/backend/cache-connector/abstract-sql-builder/rule_fixtures.hpp"
#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "common/backend/tools/testing/ctx.hpp"

using namespace cache_connector;
using namespace cache_connector::drivers;
using abstract_sql_builder::fixtures::filter;
using abstract_sql_builder::fixtures::table;
using common::Rule;
using common::RuleFilter;
using common::TextList;
using common::Value;
using common::ValueList;

namespace {

// Texts that dialects quote, escape or store differently.
const std::vector<std::string> kTricky = {
    "o'clock",     "two '' quotes", "back\\slash",   "\\' escaped quote", "line\nbreak",     "tab\there",
    "crlf\r\nend", "\"double\"",    "`back` quotes", "semi; colon --",    "percent % and _", "",
    "trailing  ",  "ünïcödé ✓",     "a\\\\b\\n",     "$1 ? :name",
};

struct Opened {
  std::string name;
  std::unique_ptr<EngineHandlersInterface> engine;
};

// The four engines, each on a fresh database of its own.
class CrossEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto add = [&](const std::string& name, Result<std::unique_ptr<EngineHandlersInterface>> e) {
      ASSERT_TRUE(e.has_value()) << name << ": " << e.error().what();
      engines_.push_back({name, std::move(*e)});
    };
    add("sqlite", CreateEngine("sqlite", lite_.path(), nullptr));
    add("postgres", CreateEngine("postgres", pg_.url(), nullptr));
    add("mysql", CreateEngine("mysql", my_.dsn(), nullptr));
    tools::db::clickhouse::ChOptions o;
    o.url = tools::testing::clickhouse_url();
    auto admin = tools::db::clickhouse::ChClient::open(o);
    ASSERT_TRUE(admin.has_value()) << admin.error().what();
    ch_admin_ = std::move(*admin);
    ASSERT_TRUE(ch_admin_->exec(Ctx(), "CREATE DATABASE " + ch_name_).has_value());
    add("clickhouse", CreateEngine("clickhouse",
                                   fmt::format("clickhouse://default@127.0.0.1:{}/{}",
                                               tools::testing::clickhouse_http_port(), ch_name_),
                                   nullptr));
  }
  void TearDown() override {
    for (auto& e : engines_) (void)e.engine->Disconnect();
    if (ch_admin_) (void)ch_admin_->exec(Ctx(), "DROP DATABASE IF EXISTS " + ch_name_);
  }

  tools::testing::SqliteFile lite_;
  tools::testing::PgDatabase pg_;
  tools::testing::MariaDatabase my_;
  std::string ch_name_ = tools::testing::unique_name("kvx");
  std::unique_ptr<tools::db::clickhouse::ChClient> ch_admin_;
  std::vector<Opened> engines_;
};

// A value by kind: every number (integer, float, boolean as 0/1) in one decimal form, texts exactly.
std::string canon(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("num:{}", v.get<bool>() ? 1 : 0);
    case Value::Kind::Int: return fmt::format("num:{:.6g}", static_cast<double>(v.get<std::int64_t>()));
    case Value::Kind::Float: return fmt::format("num:{:.6g}", v.get<double>());
    case Value::Kind::Text: return "txt:" + v.get<std::string>();
    case Value::Kind::Time: return "time:" + abstract_sql_builder::format_time_value(v.get<common::TimeValue>());
    default: return "other:" + v.text();
  }
}

using Table = std::vector<std::vector<std::string>>;

// The rows with the named columns in order; id is left out (each engine makes its own).
Table canon_rows(const Rows& rows, const std::vector<std::string>& columns) {
  Table out;
  for (const auto& r : rows) {
    std::vector<std::string> line;
    for (const auto& c : columns) {
      auto it = r.find(c);
      line.push_back(it == r.end() ? "<missing>" : canon(it->second));
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::string show(const std::vector<std::string>& line) {
  std::string s;
  for (const auto& v : line) s += (s.empty() ? "" : " | ") + v;
  return s;
}

// Row-by-row comparison of one engine's answer with the reference.
void expect_same(const std::string& what, const std::string& engine, const Table& want, const Table& got) {
  EXPECT_EQ(got.size(), want.size()) << what << " on " << engine << ": row count";
  for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i)
    EXPECT_EQ(show(got[i]), show(want[i])) << what << " on " << engine << ", row " << i;
}

Rule rule(std::vector<common::RuleColumn> cols, std::vector<RuleFilter> filters = {},
          std::vector<common::RuleSort> sort = {{"k", common::kOrderAsc}}) {
  Rule r = table("collection_x");
  r.Column = std::move(cols);
  r.Filter = std::move(filters);
  r.Sort = std::move(sort);
  return r;
}

struct RuleCase {
  std::string name;
  Rule rule;
  std::vector<std::string> columns;  // compared, in this order
  bool ordered = true;               // false: rows compared as a sorted set (no sort key decides the order)
};

}  // namespace

TEST_F(CrossEngine, SameRowsOnEveryEngine) {
  // The collection: k unique, n in steps that every column type holds exactly, texts from kTricky.
  const std::vector<Column> columns = {{"k", ColumnType::Number},
                                       {"n", ColumnType::Number},
                                       {"t", ColumnType::Text},
                                       {"b", ColumnType::Boolean},
                                       {"d", ColumnType::DateTime}};
  std::vector<RowMap> rows;
  for (std::size_t i = 0; i < kTricky.size(); ++i)
    rows.push_back(
        {{"k", Value{static_cast<double>(i)}},
         {"n", Value{static_cast<double>(i % 5) * 1.25 - 2.5}},
         {"t", Value{kTricky[i]}},
         {"b", Value{i % 3 == 0}},
         {"d", i % 4 == 0 ? Value{} : Value{common::TimeValue{1704164645 + static_cast<std::int64_t>(i) * 86461, 0}}}});
  rows.push_back({{"k", Value{100.0}}, {"n", Value{}}, {"t", Value{}}, {"b", Value{false}}});  // nulls
  rows.push_back({{"k", Value{101.0}}, {"n", Value{7.75}}, {"b", Value{true}}});               // no t at all

  const std::vector<std::string> all = {"k", "n", "t", "b", "d"};
  auto c = [](std::string name, std::string as = "", std::string fun = "") {
    return common::RuleColumn{std::move(name), std::move(as), std::move(fun)};
  };
  const std::vector<common::RuleColumn> plain = {c("k"), c("n"), c("t"), c("b"), c("d")};
  std::vector<RuleCase> cases = {
      {"every row", rule(plain), all},
      {"n > 0 and b", rule(plain, {filter("n", "GT", 0.0), filter("b", "EQ", true)}), all},
      {"n <= -1.25 or k >= 14", rule(plain, {filter("n", "LTE", -1.25, "OR"), filter("k", "GTE", 14.0)}), all},
      {"k in list", rule(plain, {filter("k", "IN", ValueList{1.0, 3.0, 5.0, 100.0})}), all},
      {"k not in list", rule(plain, {filter("k", "NIN", ValueList{1.0, 3.0, 5.0, 100.0})}), all},
      {"t in texts", rule(plain, {filter("t", "IN", TextList{kTricky[0], kTricky[3], kTricky[4], "none"})}), all},
      {"d after a date-time", rule(plain, {filter("d", "GT", common::Datetime{"2024-01-08T00:00:00.000Z"})}), all},
      {"d at one instant", rule(plain, {filter("d", "EQ", common::Datetime{"2024-01-03T03:05:06.000Z"})}), all},
      {"d in instants", rule(plain, {filter("d", "IN", common::DatetimeList{{"2024-01-03T03:05:06.000Z"},
                                                                            {"2024-01-05T03:07:08.000Z"}})}),
       all},
      {"d is null", rule(plain, {filter("d", "EQ", nullptr)}), all},
      {"t is null", rule(plain, {filter("t", "EQ", nullptr)}), all},
      {"t is not null", rule(plain, {filter("t", "NEQ", nullptr)}), all},
      {"t like quote", rule(plain, {filter("t", "LIKE", "'")}), all},
      {"nested group", rule(plain, {RuleFilter{"", "", Value{}, "",
                                                {filter("k", "LT", 3.0, "OR"), filter("k", "GT", 13.0)}},
                                     filter("b", "EQ", false)}),
       all},
      {"page of a two-key sort",
       [&] {
         Rule r = rule(plain, {filter("n", "NEQ", nullptr)}, {{"n", common::kOrderDesc}, {"k", common::kOrderAsc}});
         r.Limit = 5;
         r.Offset = 2;
         return r;
       }(),
       all},
      {"aggregates by b",
       [&] {
         Rule r = rule({c("b"), c("n", "s", "SUM"), c("n", "lo", "MIN"), c("n", "hi", "MAX"), c("n", "mean", "AVG"),
                        c("k", "cnt", "COUNT"), c("t", "texts", "COUNT_DISTINCT")},
                       {}, {{"b", common::kOrderAsc}});
         r.Group = {"b"};
         return r;
       }(),
       {"b", "s", "lo", "hi", "mean", "cnt", "texts"}},
      {"no row", rule(plain, {RuleFilter{.Action = common::kActionNoRows}}), all},
      {"no row, or k < 3", rule(plain, {RuleFilter{.Action = "no_rows", .Logical = "OR"}, filter("k", "LT", 3.0)}),
       all},
      {"k < 3 named by its table",
       rule(plain, {RuleFilter{.Name = "k", .Action = "LT", .Value = 3.0, .Table = std::vector<std::string>{"collection_x"}}}),
       all},
      {"distinct n",
       [&] {
         Rule r = rule({c("n", "", "DISTINCT")}, {filter("n", "NEQ", nullptr)}, {{"n", common::kOrderAsc}});
         return r;
       }(),
       {"n"}},
  };
  for (std::size_t i = 0; i < kTricky.size(); ++i)
    cases.push_back({fmt::format("t = tricky {}", i), rule(plain, {filter("t", "EQ", kTricky[i])}), all});

  // The collection operations, the same on every engine; then the rule sets over the result.
  std::vector<std::vector<Table>> answers(engines_.size());
  std::vector<std::vector<std::int64_t>> counts(engines_.size());
  for (std::size_t e = 0; e < engines_.size(); ++e) {
    SCOPED_TRACE(engines_[e].name);
    auto& engine = *engines_[e].engine;
    ASSERT_TRUE(engine.CreateCollection(::tools::testing::test_ctx(), "collection_x", columns).has_value());
    auto copy = rows;
    auto st = engine.InsertMany(::tools::testing::test_ctx(), "collection_x", copy);
    ASSERT_TRUE(st.has_value()) << st.error().what();
    auto id_of = [&](double k) {
      auto r = engine.Aggregate(Ctx(), {rule({c("id"), c("k")}, {filter("k", "EQ", k)})});
      EXPECT_TRUE(r.has_value() && r->size() == 1) << "k = " << k;
      return r && r->size() == 1 ? r->front().at("id").text() : std::string();
    };
    st = engine.UpdateMany(::tools::testing::test_ctx(), "collection_x", {id_of(1), id_of(2)},
                           {{{{"n", ColumnType::Number}, Value{9.5}}, {{"t", ColumnType::Text}, Value{"new 'one'"}}},
                            {{{"n", ColumnType::Number}, Value{-9.5}}, {{"t", ColumnType::Text}, Value{"new\\two"}}}});
    ASSERT_TRUE(st.has_value()) << st.error().what();
    st = engine.UpdateOne(::tools::testing::test_ctx(), "collection_x", id_of(6),
                          {{"t", Value{"upd\n'six'"}}, {"b", Value{true}}});
    ASSERT_TRUE(st.has_value()) << st.error().what();
    st = engine.DeleteOne(::tools::testing::test_ctx(), "collection_x", id_of(7));
    ASSERT_TRUE(st.has_value()) << st.error().what();
    auto n = engine.CollectionCount(::tools::testing::test_ctx(), "collection_x");
    ASSERT_TRUE(n.has_value()) << n.error().what();
    EXPECT_EQ(*n, static_cast<std::int64_t>(rows.size()) - 1);

    for (const auto& rc : cases) {
      auto got = engine.Aggregate(Ctx(), {rc.rule});
      ASSERT_TRUE(got.has_value()) << rc.name << ": " << got.error().what();
      auto t = canon_rows(*got, rc.columns);
      if (!rc.ordered) std::sort(t.begin(), t.end());
      answers[e].push_back(std::move(t));
      auto cnt = engine.Count(Ctx(), {rc.rule});
      ASSERT_TRUE(cnt.has_value()) << rc.name << ": " << cnt.error().what();
      counts[e].push_back(*cnt);
    }
  }

  // The reference itself: every tricky text that was not changed reads back exactly, once.
  for (std::size_t i = 0; i < kTricky.size(); ++i) {
    const auto& t = answers[0][cases.size() - kTricky.size() + i];
    if (i == 1 || i == 2 || i == 6 || i == 7) continue;  // updated or deleted above
    ASSERT_EQ(t.size(), 1u) << "tricky " << i;
    EXPECT_EQ(t[0][2], "txt:" + kTricky[i]);
  }
  EXPECT_EQ(answers[0][0].size(), rows.size() - 1);
  // A condition no row meets selects nothing and only narrows what it is joined with.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].name == "no row") {
      EXPECT_TRUE(answers[0][i].empty());
    }
    if (cases[i].name.starts_with("no row, or") || cases[i].name.starts_with("k < 3")) {
      EXPECT_EQ(answers[0][i].size(), 3u) << cases[i].name;
    }
  }
  for (std::size_t e = 1; e < engines_.size(); ++e)
    for (std::size_t i = 0; i < cases.size(); ++i) {
      expect_same(cases[i].name, engines_[e].name, answers[0][i], answers[e][i]);
      EXPECT_EQ(counts[e][i], counts[0][i]) << cases[i].name << " count on " << engines_[e].name;
    }

  // Union of the collection with a second one: the same rows everywhere (a union has no order of its own).
  Table union_ref;
  for (std::size_t e = 0; e < engines_.size(); ++e) {
    auto& engine = *engines_[e].engine;
    SCOPED_TRACE(engines_[e].name);
    ASSERT_TRUE(engine.CreateCollection(::tools::testing::test_ctx(), "collection_y", columns).has_value());
    std::vector<RowMap> few = {rows[3], rows[4]};
    ASSERT_TRUE(engine.InsertMany(::tools::testing::test_ctx(), "collection_y", few).has_value());
    auto page = engine.UnionCollections(Ctx(), "collection_x", "collection_y", {false, {}, 0, 100});
    ASSERT_TRUE(page.has_value()) << page.error().what();
    EXPECT_EQ(page->total, static_cast<std::int64_t>(rows.size()) + 1);
    ASSERT_FALSE(page->rows.empty());
    std::vector<std::string> names;
    for (const auto& [col, _] : page->rows.front())
      if (col != "id") names.push_back(col);
    auto t = canon_rows(page->rows, names);
    std::sort(t.begin(), t.end());
    if (e == 0) union_ref = t;
    else expect_same("union", engines_[e].name, union_ref, t);

    // A cleared column reads as null at once (on ClickHouse the clear is a mutation that is waited for).
    ASSERT_TRUE(engine.ClearColumn(::tools::testing::test_ctx(), "collection_y", "t").has_value());
    Rule y = table("collection_y");
    y.Column = {c("k"), c("t")};
    y.Filter = {filter("t", "NEQ", nullptr)};
    auto left = engine.Count(Ctx(), {y});
    ASSERT_TRUE(left.has_value()) << left.error().what();
    EXPECT_EQ(*left, 0);
  }
}

// Column names as clients and loads may give them, through every statement a column meets: the collection's
// creation, an added column, its values written and read, an index, the steps of a type conversion (a new
// column, the old one dropped, the new one renamed) and a drop. Each name keeps its letter case on every
// engine; a name no engine takes is refused with the same clear error everywhere, and the table stays as it was.
TEST_F(CrossEngine, ColumnNamesKeepTheirFormThroughEveryStatement) {
  struct NameCase {
    std::string name;
    bool accepted;
  };
  // clang-format off
  const std::vector<NameCase> names = {
      {"Amount", true},     {"MixedCase_Col", true}, {"UPPER", true},  {"select", true},
      {"order", true},      {"group", true},         {"from", true},   {"_lead", true},
      {"1st", false},       {"2024_total", false},   {"new-col", false}, {"semi;colon", false},
  };
  // clang-format on
  for (auto& [engine_name, engine] : engines_) {
    const std::string t = "names_x";
    // The collection made with a capitalised and a reserved name, as a load makes it.
    ASSERT_TRUE(engine->CreateCollection(Ctx(), t, {{"Key", ColumnType::Number}, {"where", ColumnType::Text}}))
        << engine_name;
    std::vector<RowMap> rows;
    for (int i = 0; i < 3; ++i)
      rows.push_back({{"Key", Value{static_cast<double>(i)}}, {"where", Value{fmt::format("w{}", i)}}});
    ASSERT_TRUE(engine->InsertMany(Ctx(), t, rows)) << engine_name;
    auto read = [&](const std::string& column) -> Result<Table> {
      Rule r = table(t);
      r.Column = {{"Key", "", ""}, {column, "", ""}};
      r.Sort = {{"Key", common::kOrderAsc}};
      auto got = engine->Aggregate(Ctx(), {r});
      if (!got) return std::unexpected(got.error());
      return canon_rows(*got, {"Key", column});
    };
    auto ids = [&]() {
      Rule r = table(t);
      r.Column = {{"id", "", ""}, {"Key", "", ""}};
      r.Sort = {{"Key", common::kOrderAsc}};
      auto got = engine->Aggregate(Ctx(), {r});
      std::vector<std::string> out;
      if (got)
        for (auto& row : *got) out.push_back(row.at("id").text());
      return out;
    };
    // ClickHouse before 20.4 has no RENAME COLUMN, DROP COLUMN IF EXISTS or minmax indexes (Debian's 18.16):
    // there the name goes through the statements it has, and the others are left out.
    bool all_statements = true;
    if (engine_name == "clickhouse") {
      auto v = engine->SafeQuery(Ctx(), "select version() as v");
      ASSERT_TRUE(v) << v.error().what();
      const std::string version = v->at(0).at("v").text();
      all_statements = std::stoi(version) > 20 || (std::stoi(version) == 20 && std::stoi(version.substr(3)) >= 4);
      if (!all_statements) std::cout << "ClickHouse " << version << ": index, drop and rename of a column left out\n";
    }
    auto before = read("where");
    ASSERT_TRUE(before) << engine_name << ": " << before.error().what();
    EXPECT_EQ(show((*before)[2]), "num:2 | txt:w2") << engine_name;

    for (const auto& [name, accepted] : names) {
      const std::string what = engine_name + " " + name;
      auto made = engine->CreateColumn(Ctx(), t, {name, ColumnType::Number});
      if (!accepted) {
        ASSERT_FALSE(made) << what;
        EXPECT_NE(std::string(made.error().what()).find("invalid column name"), std::string::npos) << what;
        if (all_statements) {
          EXPECT_FALSE(engine->DropColumn(Ctx(), t, name)) << what;
        }
        auto still = read("where");
        ASSERT_TRUE(still) << what;
        EXPECT_EQ(*still, *before) << what;
        continue;
      }
      ASSERT_TRUE(made) << what << ": " << made.error().what();
      const auto row_ids = ids();
      ASSERT_EQ(row_ids.size(), 3u) << what;
      std::vector<ColumnValues> values;
      for (int i = 0; i < 3; ++i) values.push_back({{Column{name, ColumnType::Number}, Value{i * 10.0}}});
      auto written = engine->UpdateMany(Ctx(), t, row_ids, values);
      ASSERT_TRUE(written) << what << ": " << written.error().what();
      auto got = read(name);
      ASSERT_TRUE(got) << what << ": " << got.error().what();
      EXPECT_EQ(show((*got)[2]), "num:2 | num:20") << what;
      if (!all_statements) continue;
      auto indexed = engine->CreateIndex(Ctx(), t, name);
      EXPECT_TRUE(indexed) << what << ": " << (indexed ? "" : indexed.error().what());
      if (indexed) {
        auto unindexed = engine->DropIndex(Ctx(), t, name);
        EXPECT_TRUE(unindexed) << what << ": " << (unindexed ? "" : unindexed.error().what());
      }

      // A conversion's steps: the values in a temporary column of the new type, the old column dropped, the
      // temporary one renamed to the name.
      const std::string tmp = "new_" + name;
      ASSERT_TRUE(engine->CreateColumn(Ctx(), t, {tmp, ColumnType::Text})) << what;
      std::vector<ColumnValues> texts;
      for (int i = 0; i < 3; ++i) texts.push_back({{Column{tmp, ColumnType::Text}, Value{fmt::format("v{}", i)}}});
      ASSERT_TRUE(engine->UpdateMany(Ctx(), t, row_ids, texts)) << what;
      auto dropped = engine->DropColumn(Ctx(), t, name);
      ASSERT_TRUE(dropped) << what << ": " << dropped.error().what();
      auto renamed = engine->RenameColumn(Ctx(), t, tmp, name);
      ASSERT_TRUE(renamed) << what << ": " << renamed.error().what();
      got = read(name);
      ASSERT_TRUE(got) << what << ": " << got.error().what();
      EXPECT_EQ(show((*got)[1]), "num:1 | txt:v1") << what;

      // The drop takes that column and nothing else.
      dropped = engine->DropColumn(Ctx(), t, name);
      ASSERT_TRUE(dropped) << what << ": " << dropped.error().what();
      EXPECT_FALSE(read(name)) << what;
      auto still = read("where");
      ASSERT_TRUE(still) << what;
      EXPECT_EQ(*still, *before) << what;
    }
    EXPECT_TRUE(engine->Drop(Ctx(), t)) << engine_name;
  }
}
