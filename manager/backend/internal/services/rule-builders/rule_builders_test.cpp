/*
 * Checks that data options turn into the expected cache-store rules, and that the rules of one
 * dataset and of a restricted join select the expected rows. Small helpers make the columns,
 * datasets and blocks, the fixtures add the database rows these refer to by id, and a builder
 * turns each option into rules. A rule is flattened to one line and compared with expected text,
 * then mostly run on every cache engine, so that text and results must both agree. GetColumnsByKey
 * is read after MakeRules, because it reports the columns of that call. Refused options are
 * matched by their message, their HTTP code or both.
 */
#include "manager/backend/internal/services/rule-builders/rule_builders.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/repository/access-rights-repo/rights_fixture.hpp"
#include "manager/backend/internal/repository/data-restrictions-repo/data_restrictions_repo.hpp"
#include "manager/backend/internal/services/filter-builder/cache_engines_test_support.hpp"

namespace manager::internal::services::rule_builders {
namespace {

namespace se = ::tools::server_errors;
namespace ar = ::manager::internal::repository::access_rights_repo;
namespace orvex = ::manager::internal::integrations::integration_orvex;
namespace dsr = ::manager::internal::repository::dataset_repo;
using CacheEngines = filter_builder::testing::CacheEngines;

// A rule as one line: table, columns (path:alias:fun), group, select, sort, paging, joins, filters.
std::string describe(const cc::Rule& r) {
  std::vector<std::string> cols, sorts;
  // Both colons stay when a part is empty, so "id::" is a column with neither alias nor function
  // and "col_2:1:SUM" one with both. The expected strings rely on this to tell a missing alias
  // from a missing function.
  for (const auto& c : r.Column) cols.push_back(c.Name + ":" + c.As + ":" + c.Fun);
  // Only kOrderAsc prints "+"; any other direction prints "-", so a wrong or unset direction shows
  // as descending.
  for (const auto& s : r.Sort) sorts.push_back(s.Name + (s.Direction == cc::kOrderAsc ? "+" : "-"));
  std::string out = fmt::format("T={} C={}", fmt::join(r.TableName, "."), fmt::join(cols, ","));
  // From here on a part is printed only when it is set. An expected line without " G=" or " L="
  // thus also says the rule has none, provided the text compared reaches past that place.
  if (!r.Group.empty()) out += fmt::format(" G={}", fmt::join(r.Group, ","));
  if (!r.Select.empty()) out += fmt::format(" S={}", fmt::join(r.Select, ","));
  if (!sorts.empty()) out += fmt::format(" O={}", fmt::join(sorts, ","));
  if (r.Limit) out += fmt::format(" L={}", *r.Limit);
  if (r.Offset) out += fmt::format(" Off={}", *r.Offset);
  if (r.JoinType) out += " J=" + *r.JoinType;
  if (r.JoinTable)
    out += fmt::format(" JT={} JC={} FK={}", fmt::join(*r.JoinTable, "."), r.JoinColumn.value_or(""),
                       r.ForeignKey.value_or(""));
  // Only the number of top-level filters is shown; a test that cares about their content has to
  // look into Filter itself.
  if (!r.Filter.empty()) out += fmt::format(" F={}", r.Filter.size());
  return out;
}

// Gives "key=column id" pairs in the order the builder reports them, such as "1=2,2=1" when key 1
// carries column 2.
std::string keys(const std::vector<ColumnKey>& ks) {
  std::vector<std::string> out;
  for (const auto& k : ks) out.push_back(k.Key + "=" + std::to_string(k.Column.Base.Id));
  return fmt::format("{}", fmt::join(out, ","));
}

// The path follows from the id, so column 2 reads "col_2", the name the filled cache tables use. A
// test whose tables name their columns otherwise must overwrite Path afterwards.
models::Column column(std::uint64_t id, std::optional<models::CalculateColumn> calc = std::nullopt) {
  models::Column c;
  c.Base.Id = id;
  c.Path = "col_" + std::to_string(id);
  c.Calculate = std::move(calc);
  if (c.Calculate) c.CalculateId = c.Calculate->Base.Id;
  return c;
}

// Variable ids follow the column's own: unsaved(30, ...) with two variables gives 31 and 32, hence
// the keys _calculation_variable_31 and _calculation_variable_32 in the expected rules. Ids passed
// here must lie far enough apart that these runs do not overlap, which is why the tests use 30,
// 40, 50 and 60.
models::CalculateColumn unsaved(std::uint64_t id, std::vector<std::pair<std::uint64_t, std::string>> vars) {
  models::CalculateColumn c;
  c.Base.Id = id;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    models::CalculateColumnVariable v;
    v.Base.Id = id + 1 + i;
    v.Name = "v" + std::to_string(i);
    v.Order = static_cast<std::int64_t>(i);
    // The id of a dataset column, which may itself be an unsaved one; the nested tests build on
    // that.
    v.VariableColumnId = vars[i].first;
    v.AggregationFunc = vars[i].second;
    c.Variables.push_back(v);
  }
  return c;
}

// fn is the function of the whole block, the second half of each pair that of one column. Either
// may be empty, and the tests check which of the two is used.
mc::DataOptionBlock block(std::string fn, std::vector<std::pair<std::uint64_t, std::string>> cols,
                          std::string key = "values") {
  mc::DataOptionBlock b;
  b.key = std::move(key);
  b.agg_fn = std::move(fn);
  for (auto& [id, f] : cols) {
    mc::DataOptionBlockColumn c;
    c.column_id = id;
    c.agg_fn = f;
    b.columns.push_back(c);
  }
  return b;
}

class Builders : public ar::testing::RightsDb {
 protected:
  void SetUp() override {
    // The base has to be set up first, since the repositories are made from its extractor_. admin_
    // must in turn be set before filters_for, which falls back to it when no user is given.
    RightsDb::SetUp();
    datasets_ = repository::dataset_repo::NewDatasetRepo(extractor_);
    admin_ = user("admin");
    filters_ = filters_for(models::Dataset{});
  }

  // The filter builder of a super user (or of the user given) on dataset.
  std::shared_ptr<const filter_builder::FilterBuilder> filters_for(const models::Dataset& dataset,
                                                                   std::uint64_t user = 0) {
    ::app_types::type_module::UserAccessInfo who;
    // User 0 means admin_ as super user. Any other id is an ordinary caller, which the joined
    // restriction test needs to have its rule applied.
    who.user_id = user ? user : admin_;
    who.is_super_user = user == 0;
    return std::make_shared<filter_builder::FilterBuilder>(
        access_rights_service::NewAccessRightsService(repo_, extractor_),
        repository::data_restrictions_repo::NewDataRestrictionsRepo(extractor_),
        repository::dataset_repo::NewDataRestrictionsDatasetRepo(extractor_),
        std::make_shared<orvex::Service>(orvex::NewIntegrationRepo(extractor_), *orvex::NewIntegrationRemote("")),
        dataset, who, std::make_shared<::tools::logging::Logger>());
  }

  std::uint64_t admin_ = 0;
  std::shared_ptr<repository::dataset_repo::Repository> datasets_;
  // Made for an empty dataset. A test whose filters or restrictions must be turned into rule
  // filters makes its own builder through filters_for.
  std::shared_ptr<const filter_builder::FilterBuilder> filters_;
};

// Columns 1 and 2 stored, 3 unsaved over 1 (no function) and 2 ("sum").
models::Dataset local_dataset(models::DatasetState state) {
  models::Dataset d;
  d.Base.Id = 10;
  // Points at the dataset_local row with id 100, which each test inserts to supply the collection
  // names; without LocalId the builder answers 404.
  d.LocalId = 100;
  d.State = state;
  d.Columns = {column(1), column(2), column(3, unsaved(30, {{1, ""}, {2, "sum"}}))};
  return d;
}

// The names a rule's rows are read by: its selected keys, else every alias of its columns.
std::vector<std::string> names_of(const cc::Rule& r) {
  // Selected keys come first because a rule may hold columns that are only sorted by and not
  // returned. Columns without an alias, like the leading id of a whole-table rule, have no name to
  // read and are passed over.
  if (!r.Select.empty()) return r.Select;
  std::vector<std::string> out;
  for (const auto& c : r.Column)
    if (!c.As.empty()) out.push_back(c.As);
  return out;
}

TEST_F(Builders, SingleDataset) {
  sql("INSERT INTO dataset_local (id, collection_name, pending_collection_name) VALUES (100, 'c_cur', 'c_new')");
  CacheEngines caches;
  // The stored table has just the two real columns. Column 3 is absent, so a rule that tried to
  // read it directly would fail on the caches.
  const std::vector<cc::Column> stored = {{"col_1", cc::ColumnType::Text}, {"col_2", cc::ColumnType::Number}};
  caches.fill("c_cur", stored,
              {{{"col_1", "a"}, {"col_2", 1.0}}, {{"col_1", "a"}, {"col_2", 2.0}}, {{"col_1", "b"}, {"col_2", 5.0}}});
  // The pending table holds a different row, so the rows themselves show which of the two tables
  // was read.
  caches.fill("c_new", stored, {{{"col_1", "n"}, {"col_2", 9.0}}});
  // The rows each case's rule selects on every cache, read by names_of.
  const std::map<std::string, std::string> rows_of = {
      {"table: the whole table, default paging", "a:1:a:1,a:2:a:2,b:5:b:5"},
      {"empty method: no default paging", "a:1:a:1,a:2:a:2,b:5:b:5"},
      {"option limit wins", "a:1:a:1,a:2:a:2,b:5:b:5"},
      {"request limit next", ""},
      {"loading: the pending table", "n:9:n:9"},
      {"error state: the current table", "a:1:a:1,a:2:a:2,b:5:b:5"},
      {"group in lower case", "a,b"},
      {"block function, column function wins", "8:3"},
      {"table mode ignores functions", "1,2,5"},
      {"unsaved column: its variables under their keys", "b:8"},
      {"sorts: present ones give their key back, others added unselected", "3:a,5:b"},
  };
  // rule and keys are compared only as far as a case fills them in: an empty keys skips that
  // check, and an error replaces the checks of rule, keys and rows. The case name is also the
  // lookup key into rows_of, so renaming one means renaming both.
  struct Case {
    std::string name;
    mc::DataOption option;
    AggregateScheme query = {};
    std::string rule, keys;  // rule empty: fails with error
    std::string error = "";
    models::DatasetState state = models::DatasetState::Loaded;
  };
  mc::DataOption table{.method = "table"};
  mc::DataOption agg{.method = "aggregate"};
  // Takes the option by value and returns the changed copy, so table and agg stay as they are for
  // the cases after it.
  auto with = [](mc::DataOption o, auto f) {
    f(o);
    return o;
  };
  Case cases[] = {
      {"table: the whole table, default paging",
       table,
       {},
       "T=c_cur C=id::,col_1:1:,col_2:2:,col_1:_calculation_variable_31:,col_2:_calculation_variable_32: L=100 Off=0",
       "1=1,2=2,3=3"},
      {"empty method: no default paging",
       {},
       {},
       "T=c_cur C=id::,col_1:1:,col_2:2:,col_1:_calculation_variable_31:,col_2:_calculation_variable_32:",
       "1=1,2=2,3=3"},
      {"option limit wins", with(table, [](auto& o) { o.limit = 5; }), {.limit = 50}, "L=5", ""},
      {"request limit next", table, {.limit = 50, .offset = 7}, "L=50 Off=7", ""},
      {"loading: the pending table", table, {}, "T=c_new", "", "", models::DatasetState::Loading},
      {"error state: the current table", table, {}, "T=c_cur", "", "", models::DatasetState::Error},
      {"group in lower case",
       with(agg,
            [](auto& o) {
              // The word is matched in any case and written as GROUP. It also puts col_1 into the
              // group list, so the three stored rows come back as the two values a and b.
              o.blocks = {block("group", {{1, ""}})};
            }),
       {},
       "T=c_cur C=col_1:1:GROUP G=col_1 S=1",
       "1=1"},
      {"block function, column function wins",
       with(agg,
            [](auto& o) {
              // Column 2 names no function and takes the block's SUM, 1 + 2 + 5 = 8. Column 1
              // keeps its own count, 3 rows, which gives "8:3".
              o.blocks = {block("SUM", {{2, ""}, {1, "count"}})};
            }),
       {},
       "T=c_cur C=col_2:1:SUM,col_1:2:COUNT S=1,2",
       "1=2,2=1"},
      {"table mode ignores functions",
       with(table,
            [](auto& o) {
              // Neither SUM nor group reaches the rule, so all three rows come back. Column id 0
              // is skipped without using up a key, and the table method still adds its default
              // paging.
              o.blocks = {block("SUM", {{2, "group"}, {0, ""}})};
            }),
       {},
       "T=c_cur C=col_2:1: S=1 L=100 Off=0",
       "1=2"},
      {"unsaved column: its variables under their keys",
       with(agg,
            [](auto& o) {
              // Variable 31 has no function and gets the block's MAX, while 32 keeps its own SUM;
              // the avg set on the column appears nowhere. Column 3 still takes key 1, although
              // the rows come back under the variable keys.
              o.blocks = {block("max", {{3, "avg"}})};
            }),
       {},
       "T=c_cur C=col_1:_calculation_variable_31:MAX,col_2:_calculation_variable_32:SUM "
       "S=_calculation_variable_31,_calculation_variable_32",
       "1=3"},
      {"sorts: present ones give their key back, others added unselected",
       with(agg,
            [](auto& o) {
              o.blocks = {block("SUM", {{2, ""}})};
              // Column 2 with SUM is already there as key 1, so this sort adds no column. The next
              // one wants AVG and adds key 3, the one after it adds key 4 for the grouping, and
              // the one with column id 0 is dropped. Select stays "1,2", so the added columns
              // order the rows without being returned.
              o.sort = std::vector<mc::AggregationSort>{{.column_id = 2, .direction = "asc", .agg_fn = "sum"},
                                                        {.column_id = 2, .direction = "DESC", .agg_fn = "AVG"},
                                                        {.column_id = 1, .direction = "", .agg_fn = "group"},
                                                        {.column_id = 0, .direction = "asc"}};
              // Although added after the sort list, this block gets key 2, before the sort columns
              // with 3 and 4: blocks are numbered first. Column 1 has no function here and is
              // valid in the query because the sort groups by col_1.
              o.blocks.push_back(block("", {{1, ""}}));
            }),
       {},
       "T=c_cur C=col_2:1:SUM,col_1:2:,col_2:3:AVG,col_1:4:GROUP G=col_1 S=1,2 O=col_2+,col_2-,col_1-",
       "1=2,2=1"},
      {"unknown block column",
       with(agg,
            [](auto& o) {
              o.blocks = {block("", {{99, ""}})};
            }),
       {},
       "",
       "",
       "column not found"},
      {"unknown sort column",
       with(agg, [](auto& o) { o.sort = std::vector<mc::AggregationSort>{{.column_id = 99}}; }),
       {},
       "",
       "",
       "column not found"},
      {"sort by an unsaved column",
       with(agg, [](auto& o) { o.sort = std::vector<mc::AggregationSort>{{.column_id = 3}}; }),
       {},
       "",
       "",
       "sort by calculation column not allowed"},
  };
  for (const auto& c : cases) {
    // A fresh builder for each case, as one is made for one option of one request; the dataset is
    // built anew too, with the state of the case.
    auto b = NewSingleDatasetBuilder(local_dataset(c.state), c.option, c.query, filters_, datasets_);
    auto rules = b->MakeRules(ctx_);
    if (!c.error.empty()) {
      ASSERT_FALSE(rules) << c.name;
      EXPECT_NE(std::string(rules.error().what()).find(c.error), std::string::npos)
          << c.name << ": " << rules.error().what();
      continue;
    }
    ASSERT_TRUE(rules) << c.name << ": " << rules.error().what();
    ASSERT_EQ(rules->size(), 1u) << c.name;
    // A search for part of the line, so that a case can name just the piece it is about, such as
    // "T=c_new". Cases that spell out the whole line pin everything.
    EXPECT_NE(describe(rules->front()).find(c.rule), std::string::npos) << c.name << ": " << describe(rules->front());
    if (!c.keys.empty()) {
      EXPECT_EQ(keys(b->GetColumnsByKey()), c.keys) << c.name;
    }
    // Stops with the case name when the expected rows were forgotten, before at() below could
    // throw.
    ASSERT_TRUE(rows_of.contains(c.name)) << c.name;
    // The rule is run as well as compared, so it must also be a valid query with the same result
    // on each engine. An offset of 7 over 3 rows, for instance, gives an empty result.
    for (auto& e : caches.all())
      EXPECT_EQ(CacheEngines::rows(e, *rules, names_of(rules->front())), rows_of.at(c.name))
          << c.name << " on " << e.name;
  }

  // A function word holding SQL, in a block or a sort, fails its option (400), never read as a plain column.
  const std::string drop = "SUM(col_1)); DROP TABLE c_cur; --";
  mc::DataOption in_block{.method = "aggregate"};
  // The same word is tried in the three places a function can come from: the column of a block,
  // the block itself and a sort.
  in_block.blocks = {block("", {{2, drop}})};
  mc::DataOption in_block_fn{.method = "aggregate"};
  in_block_fn.blocks = {block(drop, {{2, ""}})};
  mc::DataOption in_sort{.method = "aggregate"};
  in_sort.blocks = {block("SUM", {{2, ""}})};
  in_sort.sort = std::vector<mc::AggregationSort>{{.column_id = 1, .direction = "asc", .agg_fn = drop}};
  for (const auto& o : {in_block, in_block_fn, in_sort}) {
    auto bad = NewSingleDatasetBuilder(local_dataset(models::DatasetState::Loaded), o, {}, filters_, datasets_)
                   ->MakeRules(ctx_);
    ASSERT_FALSE(bad);
    auto* e = se::find_service_error(bad.error());
    // The lookup gives a pointer, so it is checked before the code and message are read. This also
    // proves that the refusal is a service error and not a failed query.
    ASSERT_NE(e, nullptr) << bad.error().what();
    EXPECT_EQ(e->HttpCode, 400);
    EXPECT_EQ(e->Message, "aggregate function not supported");
  }

  auto no_local = local_dataset(models::DatasetState::Loaded);
  no_local.LocalId.reset();
  auto refused = NewSingleDatasetBuilder(no_local, table, {}, filters_, datasets_)->MakeRules(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(se::find_service_error(refused.error())->HttpCode, 404);

  // A variable whose column is gone fails the whole-table step, and with it the option.
  auto broken = local_dataset(models::DatasetState::Loaded);
  // Columns[2] is column 3 and Variables[1] its "sum" variable. No column has id 77, so the
  // variable cannot be resolved to a path.
  broken.Columns[2].Calculate->Variables[1].VariableColumnId = 77;
  auto partial = NewSingleDatasetBuilder(broken, table, {}, filters_, datasets_)->MakeRules(ctx_);
  ASSERT_FALSE(partial);
  EXPECT_NE(std::string(partial.error().what()).find("column for variable not found id: 77"), std::string::npos)
      << partial.error().what();
}

// An unsaved column reading another one: the inner column's variables are read in its place, in every mode.
TEST_F(Builders, NestedUnsavedColumns) {
  sql("INSERT INTO dataset_local (id, collection_name, pending_collection_name) VALUES (100, 'c_cur', 'c_new')");
  CacheEngines caches;
  caches.fill("c_cur", {{"col_1", cc::ColumnType::Text}, {"col_2", cc::ColumnType::Number}},
              {{{"col_1", "a"}, {"col_2", 1.0}}, {{"col_1", "a"}, {"col_2", 2.0}}, {{"col_1", "b"}, {"col_2", 5.0}}});
  auto d = local_dataset(models::DatasetState::Loaded);
  // 4 reads 3 (itself over 1 and 2) and 2; 5 reads 4 and 3, so 3 is reached twice.
  d.Columns.push_back(column(4, unsaved(40, {{3, "max"}, {2, "min"}})));
  // Expanding 5 goes to 4, then 3, giving 31 and 32, then on to 42; the second way to 3 adds
  // nothing. Variables 41, 51 and 52 never show up as keys, because they stand on unsaved columns
  // and have no stored column to read.
  d.Columns.push_back(column(5, unsaved(50, {{4, ""}, {3, ""}})));
  auto option = [](std::string method, std::vector<mc::DataOptionBlock> blocks) {
    mc::DataOption o{.method = std::move(method)};
    o.blocks = std::move(blocks);
    return o;
  };
  // Taken in the order of the rule, the rows can be worked out by hand. For the grouped pivot,
  // group a has col_1 = a, the sum 1 + 2 = 3 and the minimum 1, so its line is "a:a:3:1". In table
  // mode the functions fall away and each stored row comes back by itself.
  struct Case {
    std::string name;
    mc::DataOption option;
    std::string rule, rows;
  } cases[] = {
      {"aggregate", option("aggregate", {block("max", {{4, ""}})}),
       "T=c_cur C=col_1:_calculation_variable_31:MAX,col_2:_calculation_variable_32:SUM,col_2:_calculation_"
       "variable_42:MIN S=_calculation_variable_31,_calculation_variable_32,_calculation_variable_42",
       "b:8:1"},
      {"pivot, grouped", option("pivot", {block("group", {{1, ""}}, "rows"), block("", {{5, ""}})}),
       "T=c_cur C=col_1:1:GROUP,col_1:_calculation_variable_31:,col_2:_calculation_variable_32:SUM,col_2:_"
       "calculation_variable_42:MIN G=col_1 S=1,_calculation_variable_31,_calculation_variable_32,_"
       "calculation_variable_42",
       "a:a:3:1,b:b:5:5"},
      {"table with blocks", option("table", {block("", {{5, ""}})}),
       "T=c_cur C=col_1:_calculation_variable_31:,col_2:_calculation_variable_32:,col_2:_calculation_variable_42: "
       "S=_calculation_variable_31,_calculation_variable_32,_calculation_variable_42",
       "a:1:1,a:2:2,b:5:5"},
  };
  for (const auto& c : cases) {
    auto b = NewSingleDatasetBuilder(d, c.option, {}, filters_, datasets_);
    auto rules = b->MakeRules(ctx_);
    ASSERT_TRUE(rules) << c.name << ": " << rules.error().what();
    EXPECT_NE(describe(rules->front()).find(c.rule), std::string::npos) << c.name << ": " << describe(rules->front());
    for (auto& e : caches.all())
      EXPECT_EQ(CacheEngines::rows(e, *rules, names_of(rules->front())), c.rows) << c.name << " on " << e.name;
  }
  // A column reaching itself through another is refused, not read without its variables.
  auto cycle = d;
  // Columns[2] is column 3, whose first variable now reads 5. Starting from column 4 the path runs
  // 4, 3, 5 and back to 4, which must end in a refusal rather than endless expansion.
  cycle.Columns[2].Calculate->Variables[0].VariableColumnId = 5;
  auto refused = NewSingleDatasetBuilder(cycle, option("aggregate", {block("", {{4, ""}})}), {}, filters_, datasets_)
                     ->MakeRules(ctx_);
  ASSERT_FALSE(refused);
  auto* e = se::find_service_error(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().what();
  EXPECT_EQ(e->HttpCode, 400);
  EXPECT_NE(e->Message.find("reference cycle not allowed"), std::string::npos) << e->Message;
}

class JoinBuilders : public Builders {
 protected:
  void SetUp() override {
    Builders::SetUp();
    // Joins stored B (left), A (main), C (inner); columns 1, 2 of A, 3 of B, 4 of C, 5 of none, 6 unsaved.
    sql("INSERT INTO dataset (id, name, dataset_type, state) VALUES (20, 'j', 'joined', 1)");
    // Column 6 gets no row here nor in dataset_join_column. It is an unsaved column known only
    // from the model, so the builder cannot find its table by looking up a join.
    for (int id : {1, 2, 3, 4, 5})
      sql(fmt::format("INSERT INTO \"column\" (id, name, path) VALUES ({}, 'c{}', 'col_{}')", id, id, id));
    // Join 2 has no join type and is the main table, though it is stored second. Only join 1 has a
    // current_collection; the other two are expected under their join names a and c. The *_path
    // values differ from join_table, join_column and foreign_key, so the text of a rule shows
    // which set was used.
    sql("INSERT INTO dataset_join (id, dataset_id, name, scheme, join_type, join_table, join_column, foreign_key,"
        " current_collection, join_table_path, join_column_path, foreign_key_path) VALUES"
        " (1, 20, 'b', 's', 'left', 's.a', 'a_id', 'b_ref', 'coll_b', 'coll_a', 'col_1', 'col_3'),"
        " (2, 20, 'a', NULL, NULL, NULL, NULL, NULL, '', '', '', ''),"
        " (3, 20, 'c', NULL, 'inner', 'a', 'a_id', 'c_ref', '', 'coll_a', 'col_2', 'col_4')");
    // This is what assigns a column to a table: 1 and 2 to a, 3 to b, 4 to c. Column 5 has no
    // entry and so no rule to go into.
    sql("INSERT INTO dataset_join_column (dataset_join_id, column_id, name) VALUES (2, 1, 'c1'), (2, 2, 'c2'),"
        " (1, 3, 'c3'), (3, 4, 'c4')");
  }
  models::Dataset dataset(bool with_source = false) const {
    models::Dataset d;
    d.Base.Id = 20;
    // Setting a datasource is the only difference between the two forms, and it switches the rules
    // from the cached paths to the join's own names.
    if (with_source) d.DatasourceId = 5;
    // The position of column 6 matters: it follows column 3 and therefore lands in the rule of
    // table b. Moving it would change the expected rules and the keys after it.
    d.Columns = {column(1), column(2), column(3), column(6, unsaved(60, {{3, "min"}})), column(4), column(5)};
    return d;
  }
};

TEST_F(JoinBuilders, OneRulePerJoin) {
  mc::DataOption agg{.method = "aggregate"};
  auto rules = NewJoinDatasetBuilder(dataset(), agg, {}, filters_, datasets_)->MakeRules(ctx_);
  ASSERT_TRUE(rules) << rules.error().what();
  // The size is asserted before the rules are indexed, here and in the other join tests, so a
  // missing rule ends the test and is not read out of range.
  ASSERT_EQ(rules->size(), 3u);
  // No block columns: every column into its own table's rule; the unsaved one into the rule of the column
  // before it; column 5 belongs to no join and is left out.
  EXPECT_EQ(describe((*rules)[0]), "T=a C=col_1:1:,col_2:2:");
  EXPECT_EQ(describe((*rules)[1]),
            "T=coll_b C=col_3:3:,col_3:_calculation_variable_61: J=left JT=coll_a JC=col_1 FK=col_3");
  // Column 4 has key 5 and not 4, because the unsaved column before it used up key 4 even though
  // its values come back under a variable key.
  EXPECT_EQ(describe((*rules)[2]), "T=c C=col_4:5: J=inner JT=coll_a JC=col_2 FK=col_4");

  // Over the source database: the join's own names, the scheme split off the join table.
  rules = NewJoinDatasetBuilder(dataset(true), agg, {}, filters_, datasets_)->MakeRules(ctx_);
  ASSERT_TRUE(rules) << rules.error().what();
  EXPECT_NE(describe((*rules)[1]).find("JT=s.a JC=a_id FK=b_ref"), std::string::npos) << describe((*rules)[1]);
  EXPECT_NE(describe((*rules)[2]).find("JT=a JC=a_id FK=c_ref"), std::string::npos) << describe((*rules)[2]);

  // Blocks, filters and sorts each go to their own table's rule; an unsaved column to every rule.
  mc::DataOption o{.method = "aggregate"};
  o.blocks = {block("", {{3, "sum"}, {6, ""}})};
  // Column 3 belongs to b and column 4 to c, so each of those rules must show F=1 and the main
  // table none. The second filter is a group whose members all lie in one table, which is what
  // allows it to be placed.
  o.filters = std::vector<mc::Filter>{{.column_id = 3, .action = "EQ", .value = 1},
                                      {.logical = "OR", .child = {{.column_id = 4, .action = "EQ", .value = 2}}}};
  o.sort = std::vector<mc::AggregationSort>{{.column_id = 1, .direction = "asc"}};
  auto b = NewJoinDatasetBuilder(dataset(), o, {}, filters_for(dataset()), datasets_);
  rules = b->MakeRules(ctx_);
  ASSERT_TRUE(rules) << rules.error().what();
  EXPECT_EQ(describe((*rules)[0]),
            "T=a C=col_3:_calculation_variable_61:MIN,col_1:2: S=_calculation_variable_61 O=col_1+");
  EXPECT_EQ(describe((*rules)[1]),
            "T=coll_b C=col_3:3:SUM,col_3:_calculation_variable_61:MIN S=3,_calculation_variable_61 J=left JT=coll_a "
            "JC=col_1 FK=col_3 F=1");
  EXPECT_EQ(
      describe((*rules)[2]),
      "T=c C=col_3:_calculation_variable_61:MIN S=_calculation_variable_61 J=inner JT=coll_a JC=col_2 FK=col_4 F=1");
  // One counter runs through all three rules. Table a uses 1 for column 6 and 2 for the sort
  // column, which is not reported; b uses 3 and 4, and c uses 5. Keys must not restart per table,
  // since the joined rows share one set of names.
  EXPECT_EQ(keys(b->GetColumnsByKey()), "1=6,3=3,4=6,5=6");

  struct Refused {
    std::string name;
    mc::DataOption option;
    std::string error;
  } refused[] = {
      {"block column 0",
       [] {
         mc::DataOption x{.method = "aggregate"};
         x.blocks = {block("", {{0, ""}})};
         return x;
       }(),
       "Column not found"},
      {"group across tables",
       [] {
         mc::DataOption x{.method = "table"};
         // Column 1 lies in table a and column 3 in b, so no single table's rule could hold the
         // group, and splitting it would change its meaning.
         x.filters =
             std::vector<mc::Filter>{{.child = {{.column_id = 1, .action = "EQ"}, {.column_id = 3, .action = "EQ"}}}};
         return x;
       }(),
       "filter group spans joined tables"},
      {"sort by an unsaved column",
       [] {
         mc::DataOption x{.method = "table"};
         x.sort = std::vector<mc::AggregationSort>{{.column_id = 6}};
         return x;
       }(),
       "sort by calculation column not allowed"},
  };
  for (const auto& r : refused) {
    auto got = NewJoinDatasetBuilder(dataset(), r.option, {}, filters_, datasets_)->MakeRules(ctx_);
    ASSERT_FALSE(got) << r.name;
    EXPECT_NE(std::string(got.error().what()).find(r.error), std::string::npos) << r.name << ": " << got.error().what();
  }

  // The dataset itself is unchanged; with its joins gone, the same option that gave three rules
  // before is refused.
  sql("DELETE FROM dataset_join WHERE dataset_id = 20");
  auto none = NewJoinDatasetBuilder(dataset(), agg, {}, filters_, datasets_)->MakeRules(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(se::find_service_error(none.error())->HttpCode, 400);
}

// Two local datasets joined in the cache, both holding a col_2: a restriction on the second table's col_2
// filters that table only, and the rows equal a hand-written JOIN on every cache.
TEST_F(Builders, JoinedRestrictionOnSecondTable) {
  CacheEngines caches;
  namespace cc = ::cache_connector::common;
  // The values are chosen so that the two col_2 disagree. Joined on col_1 the rows are 1:x:y,
  // 2:y:x and 3:z:x; a filter on jb.col_2 = x keeps the last two, while the same filter on
  // ja.col_2 would keep only the first.
  caches.fill("ja", {{"col_1", cc::ColumnType::Number}, {"col_2", cc::ColumnType::Text}},
              {{{"col_1", 1.0}, {"col_2", "x"}}, {{"col_1", 2.0}, {"col_2", "y"}}, {{"col_1", 3.0}, {"col_2", "z"}}});
  caches.fill("jb", {{"col_1", cc::ColumnType::Number}, {"col_2", cc::ColumnType::Text}},
              {{{"col_1", 1.0}, {"col_2", "y"}}, {{"col_1", 2.0}, {"col_2", "x"}}, {{"col_1", 3.0}, {"col_2", "x"}}});
  sql("INSERT INTO dataset (id, name, dataset_type, state, data_access_restriction) VALUES"
      " (30, 'ab', 'joined', 1, 'allow-all')");
  for (int id : {11, 12, 13, 14})
    sql(fmt::format("INSERT INTO \"column\" (id, name, path) VALUES ({}, 'c{}', 'col_{}')", id, id, id % 2 ? 1 : 2));
  sql("INSERT INTO dataset_join (id, dataset_id, name, join_type, join_table, join_column, foreign_key,"
      " current_collection, join_table_path, join_column_path, foreign_key_path) VALUES"
      " (31, 30, 'a', NULL, NULL, NULL, NULL, 'ja', '', '', ''),"
      " (32, 30, 'b', 'left', 'a', 'col_1', 'col_1', 'jb', 'ja', 'col_1', 'col_1')");
  sql("INSERT INTO dataset_join_column (dataset_join_id, column_id, name) VALUES (31, 11, 'c11'), (31, 12, 'c12'),"
      " (32, 13, 'c13'), (32, 14, 'c14')");
  models::Dataset d;
  d.Base.Id = 30;
  d.DataAccessRestriction = dsr::kAllowAll;
  for (std::uint64_t id : {11, 12, 13, 14}) {
    d.Columns.push_back(column(id));
    // Replaces the path made from the id, so that 11 and 13 both read col_1, and 12 and 14 both
    // col_2, as in the database rows and the cache tables. This shared name is what makes the
    // filter depend on its table.
    d.Columns.back().Path = id % 2 ? "col_1" : "col_2";
  }
  const auto reader = user("reader");
  owner(ar::kEntityDataset, 30, admin_);
  // The reader needs a right on the dataset and must not be the super user, so that the caller is
  // one the restriction rule below applies to.
  ASSERT_TRUE(repo_->CreateUsers(ctx_, ar::kEntityDataset, 30, {{.UserId = reader, .AccessRight = ar::kAccessRead}}));
  auto restrictions = repository::data_restrictions_repo::NewDataRestrictionsRepo(extractor_);
  models::DataRestrictionRule r;
  r.Name = "b is x";
  r.DatasetId = 30;
  r.DataAccessRestriction = dsr::kAllowAll;
  r.Filters.Items = {{.ColumnId = 14, .Action = "EQ", .Value = "x"}};
  // The rule is saved before its users are added, because r.Base.Id is read for that link just
  // after.
  ASSERT_TRUE(restrictions->SaveRule(ctx_, r));
  ASSERT_TRUE(restrictions->AddRuleUsers(ctx_, {{.DataRestrictionRuleId = r.Base.Id,
                                                 .UserId = reader,
                                                 .DatasetId = 30,
                                                 .DataAccessRestriction = dsr::kAllowAll}}));

  mc::DataOption o{.method = "table"};
  // Keys 1 and 2 come from ja and key 3 from jb, the names the rows are read by further down.
  o.blocks = {block("", {{11, ""}, {12, ""}, {14, ""}})};
  auto rules = NewJoinDatasetBuilder(d, o, {}, filters_for(d, reader), datasets_)->MakeRules(ctx_);
  ASSERT_TRUE(rules) << rules.error().what();
  ASSERT_EQ(rules->size(), 2u);
  // The restriction once, with the main table's rule, naming the second table.
  ASSERT_EQ((*rules)[0].Filter.size(), 1u);
  // If the filter stood in both rules it would be applied twice; the main table's rule carries it
  // for the whole query.
  EXPECT_TRUE((*rules)[1].Filter.empty());
  // The condition sits two groups deep. at() throws if the nesting is different, where plain
  // indexing would read out of range.
  const auto& leaf = (*rules)[0].Filter[0].Child.at(0).Child.at(0);
  EXPECT_EQ(leaf.Name, "col_2");
  // Without the table name, col_2 could mean either side of the join.
  EXPECT_EQ(leaf.Table, std::vector<std::string>{"jb"});

  // A join name holding a quote is one table name that does not exist: the query fails on every cache.
  sql("UPDATE dataset_join SET current_collection = '', name = 'jb'' OR 1=1 --' WHERE id = 32");
  // With current_collection emptied, the table name comes from the join's name. The doubled quote
  // in the statement is SQL for a single one, so the stored name holds one quote and must reach
  // the rule unchanged.
  auto quoted = NewJoinDatasetBuilder(d, o, {}, filters_for(d, reader), datasets_)->MakeRules(ctx_);
  ASSERT_TRUE(quoted) << quoted.error().what();
  EXPECT_EQ((*quoted)[1].TableName, std::vector<std::string>{"jb' OR 1=1 --"});
  // rfind with position 0 tests for a prefix: 0 means the result begins with "error: ". The whole
  // name has to be quoted as one identifier for the query to fail on a missing table.
  for (auto& e : caches.all())
    EXPECT_EQ(CacheEngines::rows(e, *quoted, {"1", "2", "3"}).rfind("error: ", 0), 0u) << e.name;

  // These rules were made before the join was renamed. They carry their table names with them, so
  // the changed row does not affect them.
  for (auto& e : caches.all()) {
    const std::string want = "2:y:x,3:z:x";
    EXPECT_EQ(CacheEngines::rows(e, *rules, {"1", "2", "3"}), want) << e.name;
    // The condition stands in WHERE and not in ON. In ON, the left join would keep row 1 of ja
    // with an empty k3 instead of dropping it.
    auto hand = e.engine->SafeQuery(ctx_,
                                    "SELECT ja.col_1 AS k1, ja.col_2 AS k2, jb.col_2 AS k3 FROM ja LEFT JOIN jb ON "
                                    "jb.col_1 = ja.col_1 WHERE jb.col_2 = 'x'");
    ASSERT_TRUE(hand) << e.name << ": " << hand.error().what();
    std::vector<std::string> lines;
    for (const auto& row : *hand)
      lines.push_back(CacheEngines::cell(row.at("k1")) + ":" + CacheEngines::cell(row.at("k2")) + ":" +
                      CacheEngines::cell(row.at("k3")));
    // The statement has no ORDER BY, so the lines are sorted before they are compared.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(fmt::format("{}", fmt::join(lines, ",")), want) << e.name;
  }
}

}  // namespace
}  // namespace manager::internal::services::rule_builders
