// Insert and override from a staging dataset, on each cache store: every case as a preview (nothing
// changes) and as an apply, checking the target's rows, columns and count, the staging record and the
// notifications after each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <set>

#include "manager/backend/internal/use-cases/dataset-use-case/testing_datasets.hpp"

namespace manager::internal::use_cases::dataset_use_case {
namespace {

using namespace dataset_testing;
namespace cc = ::cache_connector::common;
using Type = cc::ColumnType;

// A column's position in its list matters more than its name: local() stores it under path col_0,
// col_1 and so on, while the name goes only into the column record.
struct Col {
  std::string name;
  Type type;
};
using Row = std::vector<cc::Value>;

// The outcome of one case after its apply: each column's name, path and values (sorted: the engines pair
// and union rows in no fixed order), or the error's text.
struct Expect {
  // Compared with the text message_of builds, so it has the form "400 Bad request: bad permutation
  // list": code, title, message.
  std::string error;  // empty: success
  std::vector<std::string> names;
  // Held as CellText renders the cells, so the number 1.0 is expected as "1". Sorting is by text
  // and separate for each column.
  std::vector<std::vector<std::string>> values;  // per column, sorted
  // Checked three ways: against the preview's total, the number of rows the preview returns, and
  // the count stored with the target after the apply.
  std::int64_t total = 0;
  // {0, 1, -1} says that the first two columns after the apply have the record ids of the target's
  // old columns 0 and 1, and that the third has an id the target did not have before.
  std::vector<int> kept_ids;  // per column: index of the target column whose identity it keeps, -1 a new one
};

// The table in InsertAndOverrideCases fills this by position, so a member inserted or moved here
// shifts the meaning of the entries there. Other tests use designated initializers, which must
// follow the declaration order too.
struct Case {
  const char* what;
  bool insert;
  std::vector<Col> target, staging;
  std::vector<Row> target_rows, staging_rows;
  // Lines staging columns up with target columns. In the case with [[2, 0]] the staging row (5,
  // "m", "n") is read in the order 2, 0, 1, so "n" lands in a, 5 in b and "m" in c.
  std::vector<std::vector<int>> permutation;
  // The key is a target column's index as text, the value a staging column's index: {"1", 0} puts
  // staging column 0 into target column 1. A case that gives {} here has no map at all, and the
  // override goes by position.
  std::optional<std::map<std::string, int>> columns_to_override;
  // Decides the result of an override when the column counts differ. With 3 target and 2 staging
  // columns the result has 3 columns when set and 2 when not; with 2 and 3 it is also 3 when set
  // and 2 when not.
  bool keep_columns = false;
  Expect expect;
  // the staging dataset as stored
  bool staging_internal = true;
  models::DatasetState staging_state = models::DatasetState::Loaded;
  models::DatasetState target_state = models::DatasetState::Loaded;
};

// The test parameter is the kind of cache store. It is put into cache_kind_ in the constructor,
// which gtest runs before SetUp.
class RowsFromStaging : public Datasets, public ::testing::WithParamInterface<std::string> {
 protected:
  RowsFromStaging() { cache_kind_ = GetParam(); }

  // A local dataset on a cache table of its own, columns col_0, col_1, ...
  std::uint64_t local(const std::string& name, std::uint64_t owner_id, const std::vector<Col>& cols,
                      const std::vector<Row>& rows, bool internal, models::DatasetState state) {
    // The process id keeps test processes that share a store apart, and the counter keeps the
    // tables of one process apart. After a call tables_ is the number of the table just made,
    // which InsertAndOverrideCases relies on to find the staging table again.
    const std::string table = fmt::format("collection_{}_{}", ::getpid(), ++tables_);
    std::vector<cc::Column> layout;
    models::Dataset d;
    d.Name = name;
    d.DatasetType = "local";
    d.State = state;
    d.Internal = internal;
    d.DataAccessRestriction = "allow-all";
    d.OwnerId = owner_id;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const std::string path = "col_" + std::to_string(i);
      layout.push_back({path, cols[i].type});
      d.Columns.push_back(models::NewColumn(cols[i].name, path, cols[i].name, "text", owner_id, cols[i].type,
                                            static_cast<std::int64_t>(i)));
    }
    // The checks in this helper are EXPECT and not ASSERT because it returns a value, and gtest's
    // ASSERT macros work only in functions returning void.
    EXPECT_TRUE(cache_->CreateCollection(ctx_, table, layout));
    std::vector<cc::RowMap> maps;
    for (const auto& r : rows) {
      cc::RowMap m;
      // Cells are matched to columns by position, so a row must list its values in the order of
      // cols.
      for (std::size_t i = 0; i < r.size(); ++i) m["col_" + std::to_string(i)] = r[i];
      maps.push_back(std::move(m));
    }
    // A dataset without rows still gets its table; only the insert is skipped.
    if (!maps.empty()) {
      EXPECT_TRUE(cache_->InsertMany(ctx_, table, maps));
    }
    d.Local = models::DatasetLocal{.PluginName = "postgres-source", .CollectionName = table};
    // The rows are not counted into d.Metadata here, so the stored count before an apply says
    // nothing about the rows in the table. The id used below is read from d after this call.
    auto st = datasets_->Create(ctx_, d);
    EXPECT_TRUE(st) << st.error().what();
    owner(ar::kEntityDataset, d.Base.Id, owner_id);
    return d.Base.Id;
  }

  // Each column's values, sorted.
  std::vector<std::vector<std::string>> values(const models::Dataset& d) {
    // One list for each column record, in record order. A failed query returns these lists empty,
    // after the test has been marked as failed.
    std::vector<std::vector<std::string>> out(d.Columns.size());
    std::vector<std::string> paths;
    for (const auto& c : d.Columns) paths.push_back(c.Path);
    auto rows =
        cache_->SafeQuery(ctx_, fmt::format("select {} from {}", fmt::join(paths, ", "), d.Local->CollectionName));
    EXPECT_TRUE(rows) << rows.error().what();
    if (!rows) return out;
    for (const auto& r : *rows) {
      for (std::size_t i = 0; i < paths.size(); ++i) {
        auto v = r.find(paths[i]);
        // A path missing from the result row adds the word "absent", so every list keeps one entry
        // per row and the mismatch shows in the failure text.
        out[i].push_back(v == r.end() ? "absent" : CellText(v->second));
      }
    }
    // Each column is sorted by itself, so the pairing of values within a row is lost: (x, 1), (y,
    // 2) and (x, 2), (y, 1) give the same result.
    for (auto& col : out) std::sort(col.begin(), col.end());
    return out;
  }

  // Two snapshots are equal only if all members are. The ids reveal a column record that was
  // replaced by another with the same name and path.
  struct Snapshot {
    std::vector<std::string> names, paths;
    std::vector<std::uint64_t> ids;
    std::vector<std::vector<std::string>> values;
    std::int64_t count = 0;
    bool operator==(const Snapshot&) const = default;
  };
  // Loads the dataset record anew and reads the rows from the table that record names, so a switch
  // to another table is followed.
  Snapshot snapshot(std::uint64_t id) {
    auto d = stored(id);
    Snapshot s;
    for (const auto& c : d.Columns) {
      s.names.push_back(c.Name);
      s.paths.push_back(c.Path);
      s.ids.push_back(c.Base.Id);
    }
    s.values = values(d);
    // This is the number in the stored record, not a count of the rows read above, so a test can
    // tell when the two part.
    s.count = d.Metadata.Count;
    return s;
  }

  // One entry for both operations: the case's insert flag picks the method, and apply false asks
  // for the preview. The limit of 100 is well above the row counts used here, so the returned rows
  // can be compared with the total.
  Result<ReturnScheme> run(const Case& c, std::uint64_t target, std::uint64_t staging, bool apply) {
    const auto caller = as(me_);
    if (c.insert) {
      InsertParams p{.InternalDatasetId = staging, .PermutList = c.permutation, .GetColumns = true, .Limit = 100};
      return uc_->InsertData(caller, target, p, apply);
    }
    OverrideParams p{.InternalDatasetId = staging,
                     .ColumnsToOverride = c.columns_to_override,
                     .PermutList = c.permutation,
                     .KeepColumns = c.keep_columns,
                     .GetColumns = true,
                     .Limit = 100};
    return uc_->OverrideData(caller, target, p, apply);
  }

  std::uint64_t me_ = 0;
  int tables_ = 0;
};

// A service error gives code, title and message, as in "400 Not internal dataset: Not internal
// dataset". Where the chain has no service error, the plain text of the error is returned.
std::string message_of(const pf::Error& e) {
  const auto* s = se::find_service_error(e);
  return s ? fmt::format("{} {}: {}", s->HttpCode, s->Title, s->Message) : e.what();
}

TEST_P(RowsFromStaging, InsertAndOverrideCases) {
  // Must come before the first run() call, which acts as this user; the datasets made below belong
  // to the same user.
  me_ = user("me");
  const std::vector<Col> abc{{"a", Type::Text}, {"b", Type::Number}, {"c", Type::Text}};
  const std::vector<Row> xy{{"x", 1.0, "p"}, {"y", 2.0, "q"}};
  const Expect untouched_abc{
      .names = {"a", "b", "c"}, .values = {{"x", "y"}, {"1", "2"}, {"p", "q"}}, .total = 0, .kept_ids = {0, 1, 2}};
  // Only the error is filled in. For such a case the loop compares the target with its own
  // snapshot from before and never reads the other expectations.
  auto refused = [](std::string error) { return Expect{.error = std::move(error)}; };
  // clang-format off
  const std::vector<Case> cases = {
    {"staging not internal", true, abc, abc, xy, {{"z", 3.0, "r"}}, {}, {}, false,
     refused("400 Not internal dataset: Not internal dataset"), false},
    {"staging still loading", true, abc, abc, xy, {{"z", 3.0, "r"}}, {}, {}, false,
     refused("400 Internal dataset still loading: Try again later"), true, models::DatasetState::Loading},
    {"staging whose load failed", true, abc, abc, xy, {{"z", 3.0, "r"}}, {}, {}, false,
     refused("400 Bad request: internal dataset is not loaded"), true, models::DatasetState::Error},
    {"target loading", true, abc, abc, xy, {{"z", 3.0, "r"}}, {}, {}, false,
     refused("400 Bad request: dataset is loading, try again later"), true, models::DatasetState::Loaded,
     models::DatasetState::Loading},
    {"one staging column more, with a permutation", true, abc,
     {{"a", Type::Text}, {"b", Type::Number}, {"c", Type::Text}, {"d", Type::Text}}, xy, {{"z", 3.0, "r", "s"}},
     {{0, 1}}, {}, false, refused("400 Validation request error: size of columns mismatch")},
    {"types differ without the permutation", true, abc,
     {{"n", Type::Number}, {"s", Type::Text}, {"t", Type::Text}}, xy, {{5.0, "m", "n"}}, {}, {}, false,
     refused("400 Validation request error: columns type mismatch")},
    {"permutation [[2, 0]] matches c, a, b", true, abc,
     {{"n", Type::Number}, {"s", Type::Text}, {"t", Type::Text}}, xy, {{5.0, "m", "n"}}, {{2, 0}}, {}, false,
     {.names = {"a", "b", "c"}, .values = {{"n", "x", "y"}, {"1", "2", "5"}, {"m", "p", "q"}}, .total = 3,
      .kept_ids = {0, 1, 2}}},
    {"permutation pair [1, 1]", true, abc, abc, xy, {{"z", 3.0, "r"}}, {{1, 1}}, {}, false,
     refused("400 Bad request: bad permutation list")},
    {"map 1 -> 0 changes the second column only", false, abc, {{"n", Type::Number}, {"s", Type::Text}}, xy,
     {{10.0, "u"}, {20.0, "v"}}, {}, std::map<std::string, int>{{"1", 0}}, false,
     {.names = {"a", "n", "c"}, .values = {{"x", "y"}, {"10", "20"}, {"p", "q"}}, .total = 2,
      .kept_ids = {0, 1, 2}}},
    {"map 5 -> 0 outside the target", false, abc, {{"n", Type::Number}, {"s", Type::Text}}, xy,
     {{10.0, "u"}, {20.0, "v"}}, {}, std::map<std::string, int>{{"5", 0}}, false,
     refused("400 Validation request error: bad columns_to_override")},
    {"3 target, 2 staging columns, keep: the first two overridden", false, abc,
     {{"s", Type::Text}, {"n", Type::Number}}, xy, {{"u", 10.0}, {"v", 20.0}}, {}, {}, true,
     {.names = {"s", "n", "c"}, .values = {{"u", "v"}, {"10", "20"}, {"p", "q"}}, .total = 2,
      .kept_ids = {0, 1, 2}}},
    {"3 target, 2 staging columns: the staging data, the third column unlinked", false, abc,
     {{"s", Type::Text}, {"n", Type::Number}}, xy, {{"u", 10.0}, {"v", 20.0}}, {}, {}, false,
     {.names = {"s", "n"}, .values = {{"u", "v"}, {"10", "20"}}, .total = 2, .kept_ids = {0, 1}}},
    {"2 target, 3 staging columns: the first two overridden", false, {{"a", Type::Text}, {"b", Type::Number}},
     {{"s", Type::Text}, {"n", Type::Number}, {"t", Type::Text}}, {{"x", 1.0}, {"y", 2.0}},
     {{"u", 10.0, "w"}, {"v", 20.0, "w"}}, {}, {}, false,
     {.names = {"s", "n"}, .values = {{"u", "v"}, {"10", "20"}}, .total = 2, .kept_ids = {0, 1}}},
    {"2 target, 3 staging columns, keep: the staging data, two identities kept", false,
     {{"a", Type::Text}, {"b", Type::Number}}, {{"s", Type::Text}, {"n", Type::Number}, {"t", Type::Text}},
     {{"x", 1.0}, {"y", 2.0}}, {{"u", 10.0, "w"}, {"v", 20.0, "w"}}, {}, {}, true,
     {.names = {"s", "n", "t"}, .values = {{"u", "v"}, {"10", "20"}, {"w", "w"}}, .total = 2,
      .kept_ids = {0, 1, -1}}},
  };
  // clang-format on

  // ClickHouse overrides by position only from a staging table with at least the target's columns.
  const std::set<std::string> clickhouse_refuses{"map 1 -> 0 changes the second column only",
                                                 "3 target, 2 staging columns, keep: the first two overridden"};

  // Counts the successful applies so far. It runs across cases because the events are collected
  // for the whole test, and refused cases must not raise it.
  std::size_t announced = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The target is made before the staging dataset. The later look for the staging table depends
    // on this order, since it uses the latest table number.
    const auto target = local(std::string("target ") + c.what, me_, c.target, c.target_rows, false, c.target_state);
    const auto staging =
        local(std::string("staging ") + c.what, me_, c.staging, c.staging_rows, c.staging_internal, c.staging_state);
    const Snapshot before = snapshot(target), staging_before = snapshot(staging);
    // Here the store itself refuses, so the case's own expectation is passed over: preview and
    // apply must both fail with the store's text somewhere in the error, and both datasets must
    // stay as they were.
    if (GetParam() == "clickhouse" && clickhouse_refuses.contains(c.what)) {
      for (bool apply : {false, true}) {
        auto r = run(c, target, staging, apply);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().what().find("number of columns must be greater than now or equal"), std::string::npos)
            << r.error().what();
      }
      EXPECT_EQ(snapshot(target), before);
      EXPECT_EQ(snapshot(staging), staging_before);
      continue;
    }

    // The preview answers what the apply will store, and changes nothing.
    auto preview = run(c, target, staging, false);
    // A target that is still loading enters neither branch: the preview's answer is left open for
    // it, and only the apply has to be refused.
    if (!c.expect.error.empty() && c.target_state != models::DatasetState::Loading) {
      ASSERT_FALSE(preview);
      EXPECT_EQ(message_of(preview.error()), c.expect.error);
    } else if (c.expect.error.empty()) {
      ASSERT_TRUE(preview) << preview.error().what();
      // The fallback of -1 can match no expected total, so a preview without a total fails here.
      EXPECT_EQ(preview->total.value_or(-1), c.expect.total);
      EXPECT_EQ(preview->rows.size(), static_cast<std::size_t>(c.expect.total));
      // ASSERT, because the loop below indexes the expected names by the preview's columns.
      ASSERT_EQ(preview->columns.size(), c.expect.names.size());
      for (std::size_t i = 0; i < preview->columns.size(); ++i) {
        // The key of a returned column is its position as text: "0", "1" and so on.
        EXPECT_EQ(preview->columns[i].Key, std::to_string(i));
        EXPECT_EQ(preview->columns[i].Column.Name, c.expect.names[i]);
      }
    }
    EXPECT_EQ(snapshot(target), before);
    EXPECT_EQ(snapshot(staging), staging_before);

    // Runs on the same two datasets as the preview. The snapshots just compared show that it
    // starts from the same state.
    auto applied = run(c, target, staging, true);
    if (!c.expect.error.empty()) {
      ASSERT_FALSE(applied);
      EXPECT_EQ(message_of(applied.error()), c.expect.error);
      EXPECT_EQ(snapshot(target), before);
      EXPECT_EQ(snapshot(staging), staging_before);
      continue;
    }
    ASSERT_TRUE(applied) << applied.error().what();
    const Snapshot after = snapshot(target);
    EXPECT_EQ(after.names, c.expect.names);
    EXPECT_EQ(after.values, c.expect.values);
    EXPECT_EQ(after.count, c.expect.total);
    // The sizes must agree before the loop, which indexes kept_ids by the target's columns.
    ASSERT_EQ(after.ids.size(), c.expect.kept_ids.size());
    for (std::size_t i = 0; i < after.ids.size(); ++i) {
      if (c.expect.kept_ids[i] >= 0) {
        EXPECT_EQ(after.ids[i], before.ids[static_cast<std::size_t>(c.expect.kept_ids[i])]) << "column " << i;
      } else {
        // The id must be none of the target's former ids, which also rules out a new column taking
        // over the id of an old one.
        EXPECT_EQ(std::count(before.ids.begin(), before.ids.end(), after.ids[i]), 0) << "column " << i;
      }
    }
    EXPECT_TRUE(stored(target).LastUpdateData.has_value());
    // The staging dataset is gone, its table too.
    auto gone = datasets_->GetByID(ctx_, staging);
    // ASSERT, since the next line reads the error, which exists only when the lookup failed.
    ASSERT_FALSE(gone);
    EXPECT_TRUE(dsr::is_dataset_not_found(gone.error()));
    // tables_ still holds the number of this case's staging table, as nothing was created after
    // it. Counting rows in a dropped table must fail.
    auto tables =
        cache_->CollectionCount(ctx_, "collection_" + std::to_string(::getpid()) + "_" + std::to_string(tables_));
    EXPECT_FALSE(tables) << "the staging table is still there";
    // One "dataset updated" for the target.
    auto events = events_->wait(++announced);
    // The exact size matters: an additional event from this apply, or from a refused case before
    // it, would make the list longer than the number of successful applies.
    ASSERT_EQ(events.size(), announced);
    EXPECT_EQ(events.back(), (LoadEvents::Event{target, stored(target).Name, 3, false}));
  }
  // Looks once more after the last case, which may have been a refused one that should have sent
  // nothing.
  EXPECT_EQ(events_->wait(announced).size(), announced);
}

// Gives the pieces between separators, empty ones included: "a;b" becomes "a" and "b", "a;"
// becomes "a" and "", and an empty text gives one empty piece. It knows no quoting, so an undo
// text must not have a semicolon inside a statement.
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(by, at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// An apply whose later step fails changes nothing: each step made to fail in turn, the target's table, column
// records and count and the staging record with its table are checked after each.
TEST_P(RowsFromStaging, AFailingApplyStepLeavesBothDatasetsAsTheyWere) {
  me_ = user("me");
  const std::vector<Col> two{{"a", Type::Text}, {"b", Type::Number}};
  const std::vector<Col> three{{"a", Type::Text}, {"b", Type::Number}, {"c", Type::Text}};
  struct FailurePoint {
    const char* what;
    // Makes the step fail for this staging dataset; returns the statement that undoes it.
    std::function<std::string(std::uint64_t staging)> arrange;
    // Set for a failure made with an event trigger, which the other cache stores do not have.
    bool postgres_cache_only = false;
  };
  const std::vector<FailurePoint> points = {
      {"the staging dataset has a lock row",
       [&](std::uint64_t staging) {
         sql("INSERT INTO dataset_lock (owner_id, dataset_id) VALUES (?, ?)",
             {static_cast<std::int64_t>(me_), static_cast<std::int64_t>(staging)});
         return fmt::format("DELETE FROM dataset_lock WHERE dataset_id = {}", staging);
       }},
      {"the staging dataset has a reload schedule",
       [&](std::uint64_t staging) {
         sql("INSERT INTO dataset_update_schedule (dataset_id) VALUES (?)", {static_cast<std::int64_t>(staging)});
         return fmt::format("DELETE FROM dataset_update_schedule WHERE dataset_id = {}", staging);
       }},
      {"the last update time cannot be written",
       [&](std::uint64_t) {
         sql("CREATE FUNCTION kv_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused';"
             " END $$");
         // The condition limits the refusal to updates that change the last update time; other
         // updates of the dataset row pass. IS DISTINCT FROM is needed because the old value is
         // null, and a comparison with <> would then be null and never fire the trigger.
         sql("CREATE TRIGGER kv_refuse BEFORE UPDATE ON dataset FOR EACH ROW WHEN (NEW.last_update_data IS"
             " DISTINCT FROM OLD.last_update_data) EXECUTE FUNCTION kv_refuse()");
         // The trigger goes first, as PostgreSQL refuses to drop a function that a trigger still
         // depends on.
         return std::string("DROP TRIGGER kv_refuse ON dataset; DROP FUNCTION kv_refuse()");
       }},
      {"the cache store refuses the rewrite",
       [&](std::uint64_t) {
         // An event trigger acts on the whole cache database, so the function raises only for
         // statements containing "rename" and lets other DDL through. It has to be removed before
         // the next case runs.
         auto c = cache_pg_->connect();
         EXPECT_TRUE(
             c->exec(ctx_,
                     "CREATE FUNCTION kv_no_rename() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN IF"
                     " current_query() ILIKE '%rename%' THEN RAISE EXCEPTION 'no rename here'; END IF; END $$"));
         EXPECT_TRUE(
             c->exec(ctx_, "CREATE EVENT TRIGGER kv_no_rename ON ddl_command_end EXECUTE FUNCTION kv_no_rename()"));
         // The prefix "cache: " tells the loop below to run the undo on the cache database and not
         // on the one holding the dataset records.
         return std::string("cache: DROP EVENT TRIGGER kv_no_rename; DROP FUNCTION kv_no_rename()");
       },
       true},
  };
  // An insert (union), an override by a map, and an override that takes the staging table whole.
  struct Apply {
    const char* what;
    Case c;
  };
  // These cases leave their rows empty; the loop below supplies them according to the number of
  // staging columns.
  const std::vector<Apply> applies = {
      {"insert", {.what = "insert", .insert = true, .target = two, .staging = two}},
      {"override by map",
       {.what = "override by map",
        .insert = false,
        .target = two,
        .staging = two,
        .columns_to_override = std::map<std::string, int>{{"0", 0}}}},
      {"override with more columns", {.what = "override more", .insert = false, .target = two, .staging = three}},
  };
  for (const auto& point : points) {
    if (point.postgres_cache_only && GetParam() != "postgres") continue;
    for (const auto& [what, c] : applies) {
      SCOPED_TRACE(std::string(point.what) + ", " + what);
      const auto target = local("target", me_, c.target, {{"x", 1.0}, {"y", 2.0}}, false, models::DatasetState::Loaded);
      const auto staging =
          local("staging", me_, c.staging,
                c.staging.size() == 2 ? std::vector<Row>{{"z", 3.0}} : std::vector<Row>{{"z", 3.0, "w"}}, true,
                models::DatasetState::Loaded);
      // Remembered now because the table must be looked up by name after the apply, whatever has
      // become of the staging record.
      const std::string staging_table = stored(staging).Local->CollectionName;
      const Snapshot before = snapshot(target), staging_before = snapshot(staging);
      // Arranged after both snapshots, so they show the state without the obstacle.
      const std::string undo = point.arrange(staging);
      auto applied = run(c, target, staging, true);
      const bool on_cache = undo.starts_with("cache: ");
      // The undo comes before the assertions: a failing ASSERT leaves the test at once and would
      // otherwise leave the triggers in the database. The 7 characters cut off are the prefix
      // "cache: ".
      for (const auto& statement : split(on_cache ? undo.substr(7) : undo, ';')) {
        if (on_cache) {
          EXPECT_TRUE(cache_pg_->connect()->exec(ctx_, statement)) << statement;
        } else {
          sql(statement);
        }
      }
      ASSERT_FALSE(applied);
      EXPECT_EQ(snapshot(target), before);
      EXPECT_EQ(snapshot(staging), staging_before);
      // The count succeeding is what shows that the table still exists; its value is not looked
      // at.
      EXPECT_TRUE(cache_->CollectionCount(ctx_, staging_table)) << "the staging table is gone";
      EXPECT_FALSE(stored(target).LastUpdateData.has_value());
      // Once the cause is gone the same apply goes through.
      auto again = run(c, target, staging, true);
      // Also shows that the failed attempt left nothing behind that would block a second one, such
      // as a half-built table or a lock.
      ASSERT_TRUE(again) << again.error().what();
      EXPECT_FALSE(datasets_->GetByID(ctx_, staging));
      // The stored count must equal the total the apply itself returned, so the two cannot drift
      // apart unnoticed.
      EXPECT_EQ(stored(target).Metadata.Count, static_cast<std::int64_t>(again->total.value_or(-1)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Caches, RowsFromStaging, ::testing::Values("sqlite", "postgres", "clickhouse"));

// The rest of the frame, on one store: targets without a table, the dataset as its own staging dataset,
// rights, and applies on one target held apart.
class RowsFromStagingFrame : public RowsFromStaging {};

TEST_P(RowsFromStagingFrame, RefusalsRightsAndOneApplyAtATime) {
  me_ = user("me");
  const auto other = user("other");
  const std::vector<Col> one{{"a", Type::Text}};
  const auto target = local("target", me_, one, {{"x"}}, false, models::DatasetState::Loaded);
  const auto staging = local("staging", me_, one, {{"y"}}, true, models::DatasetState::Loaded);

  // A merged dataset has no table to write.
  models::Dataset merged;
  // No Local part is set on this record, which is what sets it apart from the datasets local()
  // makes.
  merged.Name = "merged";
  merged.DatasetType = "joined";
  merged.State = models::DatasetState::Loaded;
  merged.DataAccessRestriction = "allow-all";
  ASSERT_TRUE(datasets_->Create(ctx_, merged));
  owner(ar::kEntityDataset, merged.Base.Id, me_);
  // Only the insert flag is set; the target and staging ids are handed to run() separately, and it
  // does not read the name or the rows.
  Case c{.insert = true};
  for (bool apply : {false, true}) {
    auto r = run(c, merged.Base.Id, staging, apply);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), "400 Bad request: dataset must be local");
    auto self = run(c, staging, staging, apply);
    ASSERT_FALSE(self);
    EXPECT_EQ(message_of(self.error()), "400 Bad request: the internal dataset must be another dataset");
  }
  // Edit access to both datasets.
  user_row(ar::kEntityDataset, target, other, ar::kAccessEdit);
  // The other user was given edit access to the target only, so the 403 comes from the missing
  // right on the staging dataset.
  auto no_staging = uc_->InsertData(as(other), target, {.InternalDatasetId = staging}, true);
  ASSERT_FALSE(no_staging);
  EXPECT_EQ(se::find_service_error(no_staging.error())->HttpCode, 403);

  // Two applies of two staging datasets into one target: both land.
  const auto second = local("staging 2", me_, one, {{"z"}}, true, models::DatasetState::Loaded);
  std::atomic<int> failures{0};
  {
    // The inner block ends with the threads being joined by their destructors, so both applies are
    // finished before the checks that follow.
    std::vector<std::jthread> callers;
    for (auto s : {staging, second}) {
      // The id is captured by value because the loop variable is gone or changed by the time the
      // thread reads it.
      callers.emplace_back([&, s] {
        if (auto r = uc_->InsertData(as(me_), target, {.InternalDatasetId = s}, true); !r) {
          ADD_FAILURE() << r.error().what();
          failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // x was there before, y and z come from one apply each. If both had started from the same old
  // rows, the later one would drop the other's value.
  EXPECT_EQ(values(stored(target)), (std::vector<std::vector<std::string>>{{"x", "y", "z"}}));
  EXPECT_EQ(stored(target).Metadata.Count, 3);

  // An apply waits for the one holding the target: here a transaction holding the target's rows lock.
  const auto third = local("staging 3", me_, one, {{"w"}}, true, models::DatasetState::Loaded);
  std::atomic<bool> held{false}, release{false}, applied{false};
  std::jthread holder([&] {
    (void)injector_->Transaction(ctx_, [&](const Ctx& tx) -> Status {
      // The lock lasts as long as the transaction, so the loop below keeps the transaction open
      // until release is set. The 30 second limit lets the thread end even if the test stops
      // early.
      if (auto st = datasets_->LockRowsWriter(tx, target); !st) return st;
      held = true;
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           !release && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return {};
    });
  });
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !held && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Without the lock in place the rest would prove nothing, as the apply would have no one to wait
  // for.
  ASSERT_TRUE(held);
  std::jthread apply([&] {
    EXPECT_TRUE(uc_->InsertData(as(me_), target, {.InternalDatasetId = third}, true));
    applied = true;
  });
  // Not done while the lock is held (an apply takes well under this without the wait).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(applied) << "the apply did not wait for the target's lock";
  // Ends the holder's loop, so its transaction closes and the waiting apply can go on. Joining
  // before reading the flag makes sure the apply has ended.
  release = true;
  apply.join();
  EXPECT_TRUE(applied);
  // Three rows from before plus the one from this apply: waiting delayed the write but did not
  // lose it.
  EXPECT_EQ(stored(target).Metadata.Count, 4);
}

// gtest registers TEST_P cases by suite name, so the tests of the base fixture are not run again
// under this one.
INSTANTIATE_TEST_SUITE_P(Caches, RowsFromStagingFrame, ::testing::Values("sqlite"));

}  // namespace
}  // namespace manager::internal::use_cases::dataset_use_case
