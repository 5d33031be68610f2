/*
 * Exercises the dataset repository against a real migrated PostgreSQL schema instead of a mock, so
 * constraints, cascades and the view take part in the results. Each test builds its own Schema,
 * seeds it through the repository or with plain SQL, calls the operation under test and then reads
 * the tables back over a separate connection, which sees only what the repository has committed.
 * Ids written back into the records link the steps: a column has to be stored before its id can go
 * into a join row. Several tests reuse rows that earlier steps changed, so the order of statements
 * inside a test matters.
 */
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::internal::repository::dataset_repo {
namespace {

namespace mm = manager::internal::migrations;
using ::cache_connector::common::ColumnType;
using ::tools::testing::test_ctx;

// A migrated schema with two users (1 ann, 2 bob) and a repository over it.
struct Schema {
  // The migrations have to run before the users are inserted, and the users have to be there
  // before local() names user 1 as owner.
  Schema() {
    conn = pg.connect();
    auto migrated = mm::migrate_fresh(*conn, [](const std::string&) {});
    // EXPECT and not ASSERT: a fatal assertion returns from the function with a value expression,
    // which a constructor does not allow. A failed migration is therefore recorded and the set-up
    // goes on.
    EXPECT_TRUE(migrated) << migrated.error().what();
    exec(
        "INSERT INTO app_users (id, username, first_name, last_name) VALUES (1, 'ann', 'Ann', 'Lee'), (2, 'bob', '', "
        "'Bo')");
    pool = pg.pool();
    repo = NewDatasetRepo(::db_connector::tx::NewDBExtractor(pool));
  }
  // ASSERT leaves only this helper, not the calling test, so after a failed script the test
  // continues and later checks may fail as a consequence; the printed SQL shows the first cause.
  void exec(const std::string& sql) {
    auto st = conn->exec_script(test_ctx(), sql);
    ASSERT_TRUE(st) << st.error().what() << "\n" << sql;
  }
  // Answers -1 when the query fails or the first value is not an integer. No count(*) can be -1,
  // so such a read never passes for a real count.
  std::int64_t num(const std::string& sql) {
    auto row = conn->query_row(test_ctx(), sql);
    EXPECT_TRUE(row) << (row ? "" : row.error().what());
    if (!row) return -1;
    auto v = row->values().at(0).as_int64();
    return v ? *v : -1;
  }
  // A failed query and an SQL NULL both answer "<null>", but the failed query is also recorded as
  // a test failure. Since || with a NULL operand gives NULL, a test that joins columns with '|'
  // also notices an unexpected NULL in one of them.
  std::string text(const std::string& sql) {
    auto row = conn->query_row(test_ctx(), sql);
    EXPECT_TRUE(row) << (row ? "" : row.error().what());
    if (!row || row->values().at(0).is_null()) return "<null>";
    return row->values().at(0).as_text().value_or("?");
  }
  // A local dataset with a local row; answers its id.
  std::uint64_t local(const std::string& name, int state = 1, const std::string& plugin = "p", bool internal = false) {
    // Create writes the new id back into d, which is where the returned id comes from. The cache
    // table name is derived from the dataset name: "a" gets "collection_a".
    models::Dataset d;
    d.Name = name;
    d.DatasetType = "local";
    d.State = static_cast<models::DatasetState>(state);
    d.Internal = internal;
    d.OwnerId = 1;
    d.Local = models::DatasetLocal{};
    d.Local->PluginName = plugin;
    d.Local->CollectionName = "collection_" + name;
    auto st = repo->Create(test_ctx(), d);
    EXPECT_TRUE(st) << st.error().what();
    return d.Base.Id;
  }
  // Builds the column in memory only; it gets its row and id when Create, Update, AssociateColumn
  // or CreateJoinColumn stores it. The order also goes into the second name, so column("x", 1)
  // carries "col_1".
  models::Column column(const std::string& name, std::int64_t order, ColumnType type = ColumnType::Text) {
    return models::NewColumn(name, "col_" + std::to_string(order), name, "text", 1, type, order);
  }

  ::tools::testing::PgDatabase pg;
  // Members are destroyed in reverse order of declaration: the repository, the pool and this
  // connection are released before pg, which is declared first. Keep pg at the top.
  std::unique_ptr<::tools::db::postgres::PgConn> conn;
  std::shared_ptr<::tools::db::Pool> pool;
  std::shared_ptr<Repository> repo;
};

// Drops the value and keeps the error, so results of different types fit into one table of cases.
template <class T>
::tools::platform::Status status_of(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Gives the code and message as one string, for example "404 dataset not found". An error without
// a service error yields a text that cannot match such an expectation and shows the cause in the
// output.
std::string service_message(const ::tools::platform::Error& e) {
  const auto* se = ::tools::server_errors::find_service_error(e);
  return se ? std::to_string(se->HttpCode) + " " + se->Message : "no service error: " + e.what();
}

TEST(DatasetRepo, CreateWritesCarriedRecordsAndDottedPreloadsReadThemBack) {
  Schema s;
  auto a = s.local("a");
  models::Dataset j;
  j.Name = "joined";
  j.DatasetType = "joined";
  j.State = models::DatasetState::Loaded;
  j.Fields.push_back({0, 0, "sql", "select 1"});
  // The join is named after the id of the local dataset, and CurrentCollection matches the table
  // name that local("a") derived.
  models::DatasetJoin main;
  main.Name = std::to_string(a);
  main.Metadata.CurrentCollection = "collection_a";
  models::DatasetJoinColumn jc;
  jc.Name = "x";
  // The join column carries a Column that has no row yet, so Create must insert it first and write
  // its id into ColumnId, checked below.
  jc.Column = s.column("x", 1);
  main.Columns.push_back(jc);
  j.Join.push_back(main);
  // Added in the opposite sequence of their order values (2, then 0), so reading "first" at index
  // 0 proves sorting and not insertion order.
  j.Columns.push_back(s.column("second", 2, ColumnType::Number));
  j.Columns.push_back(s.column("first", 0));
  models::CalculateColumn calc;
  calc.Formula.Text = "return a";
  calc.SaveResult = true;
  calc.Variables.push_back({{}, "a", 0, 0, "sum", std::nullopt});
  // back() is "first": the calculation belongs to index 1 of the record built here, but to index 0
  // of the record read back.
  j.Columns.back().Calculate = calc;
  ASSERT_TRUE(s.repo->Create(test_ctx(), j));
  ASSERT_NE(j.Base.Id, 0u);
  EXPECT_NE(j.Join.at(0).Id, 0u);
  EXPECT_NE(j.Join.at(0).Columns.at(0).ColumnId, 0u);
  EXPECT_NE(j.Columns.at(1).CalculateId.value_or(0), 0u);
  // The test sets no restriction on the record, yet the stored row must hold this value.
  EXPECT_EQ(s.text("SELECT data_access_restriction FROM dataset WHERE id = " + std::to_string(j.Base.Id)), "allow-all");

  auto all = s.repo->GetWithPreloads(test_ctx(), j.Base.Id);
  ASSERT_TRUE(all) << all.error().what();
  EXPECT_EQ(all->Fields.at(0).Value, "select 1");
  ASSERT_EQ(all->Columns.size(), 2u);
  EXPECT_EQ(all->Columns[0].Name, "first");  // default order: "order" ascending
  ASSERT_TRUE(all->Columns[0].Calculate);
  EXPECT_EQ(all->Columns[0].Calculate->Formula.Text, "return a");
  ASSERT_EQ(all->Columns[0].Calculate->Variables.size(), 1u);
  EXPECT_EQ(all->Columns[0].Calculate->Variables[0].AggregationFunc, "sum");
  ASSERT_EQ(all->Join.size(), 1u);
  ASSERT_EQ(all->Join[0].Columns.size(), 1u);
  ASSERT_TRUE(all->Join[0].Columns[0].Column);
  EXPECT_EQ(all->Join[0].Columns[0].Column->Name, "x");
  EXPECT_FALSE(all->Owner);

  // A dotted name loads its parents and nothing else.
  auto some = s.repo->GetWithPreloads(test_ctx(), j.Base.Id, {"Join.JoinColumns"});
  ASSERT_TRUE(some);
  ASSERT_EQ(some->Join.at(0).Columns.size(), 1u);
  EXPECT_FALSE(some->Join[0].Columns[0].Column);
  EXPECT_TRUE(some->Columns.empty());
  EXPECT_TRUE(some->Fields.empty());
  auto bad = s.repo->GetWithPreloads(test_ctx(), j.Base.Id, {"Nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "dataset_repo datasetRepo GetWithPreloads First failed: unsupported relations: Nope");

  auto view = s.repo->GetViewWithPreloads(test_ctx(), j.Base.Id, ColumnOrder::BaseType, {"Columns"});
  ASSERT_TRUE(view) << view.error().what();
  ASSERT_EQ(view->Dataset.Columns.size(), 2u);
  EXPECT_EQ(view->Dataset.Columns[1].Name, "second");  // base type 1 after 0
  // Without names no association is loaded, so the author (last name, then first name) and the
  // plugin name used as data source type must come from the view row itself, as the missing Local
  // confirms.
  auto bare = s.repo->GetViewWithPreloads(test_ctx(), a, ColumnOrder::Default);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Author, "Lee Ann");
  EXPECT_EQ(bare->DatasourceType, "p");
  EXPECT_FALSE(bare->Dataset.Local);
}

TEST(DatasetRepo, NotFoundAndWrappedFailures) {
  Schema s;
  struct Case {
    const char* name;
    ::tools::platform::Status got;
    // The calls run while the array is being built; the loop below only judges the stored
    // outcomes.
    std::string want;
  };
  Case cases[] = {
      {"GetByID", status_of(s.repo->GetByID(test_ctx(), 404)), "404 dataset not found"},
      {"GetWithPreloads", status_of(s.repo->GetWithPreloads(test_ctx(), 404)), "404 dataset not found"},
      {"GetViewWithPreloads", status_of(s.repo->GetViewWithPreloads(test_ctx(), 404, ColumnOrder::Default)),
       "404 dataset not found"},
      {"GetLocal", status_of(s.repo->GetLocal(test_ctx(), 404)), "404 dataset local not found"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(service_message(c.got.error()), c.want) << c.name;
    // Compares two booleans, so it checks both directions: the helper must recognise the three
    // missing datasets and must not take the missing local part for one.
    EXPECT_TRUE(is_dataset_not_found(c.got.error()) == (c.want == "404 dataset not found")) << c.name;
  }
  ListViewParams p;
  // The condition names a column that does not exist, which makes the first statement of ListView,
  // the count, fail.
  p.SubQuery = ::db_connector::Query().where("no_such_column = 1");
  auto page = s.repo->ListView(test_ctx(), p);
  ASSERT_FALSE(page);
  // rfind with position 0 tests for a prefix. Only the repository's own wrapping is compared,
  // because the rest of the message comes from the database.
  EXPECT_EQ(page.error().what().rfind("dataset_repo datasetRepo ListView Count failed: ", 0), 0u)
      << page.error().what();
  // The first value, the Id, is 0, so there is no row to address and the call must fail instead of
  // updating nothing silently.
  auto field = s.repo->UpdateDatasetField(test_ctx(), {0, 0, "n", "v"});
  ASSERT_FALSE(field);
  EXPECT_EQ(field.error().what().rfind("dataset_repo datasetRepo UpdateDatasetField Updates failed", 0), 0u);
}

TEST(DatasetRepo, UpdateStateGuardsLoadsAndKeepsUpdateDate) {
  Schema s;
  auto loading = s.local("loading", 0);
  auto loaded = s.local("loaded", 1);
  auto failed = s.local("failed", 2);
  // Puts recognisable values into the three rows: a later difference in message or dates can only
  // come from the calls under test.
  s.exec("UPDATE dataset SET error_message = 'old', update_date = '2001-01-01T00:00:00Z', last_update_data = NULL");
  // The cases run in sequence on shared rows, so their order counts. The row "loading" appears
  // twice: asking for Loading answers false and leaves "old", while the later move to Error
  // answers true and stores "boom".
  struct Case {
    std::uint64_t id;
    models::DatasetState state;
    std::string message;
    bool changed;
    std::string error_after;  // "<none>" for no row
    bool last_update_set;
  } cases[] = {
      {loading, models::DatasetState::Loading, "", false, "old", false},  // already loading: untouched
      {loaded, models::DatasetState::Loading, "", true, "", false},       // clears the message
      {failed, models::DatasetState::Loaded, "", true, "", true},         // state 1 stamps last_update_data
      {loading, models::DatasetState::Error, "boom", true, "boom", false},
      {99999, models::DatasetState::Loading, "", false, "<none>", false},
  };
  for (const auto& c : cases) {
    auto r = s.repo->UpdateState(test_ctx(), c.id, c.state, c.message);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(*r, c.changed) << c.id;
    const auto where = " FROM dataset WHERE id = " + std::to_string(c.id);
    // An unknown id is no error, just an answer of false; there is no row to look at afterwards.
    if (c.error_after == "<none>") continue;
    // COALESCE lets a cleared message count as "" whether the column holds NULL or an empty text.
    EXPECT_EQ(s.text("SELECT COALESCE(error_message, '')" + where), c.error_after) << c.id;
    EXPECT_EQ(s.num("SELECT count(*)" + where + " AND last_update_data IS NOT NULL"), c.last_update_set ? 1 : 0);
  }
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset WHERE update_date <> '2001-01-01T00:00:00Z'"), 0);
  // Metadata and the rejection of unfinished loads keep update_date too.
  ASSERT_TRUE(s.repo->UpdateMetadata(test_ctx(), loaded, {12}));
  // The second case moved this dataset to state 0, so the rejection really matches it and changes
  // the row; with another state the date check below would prove nothing about it.
  ASSERT_TRUE(s.repo->RejectUnfinishedLoadTasks(test_ctx(), "server shutdown", {loaded}));
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset WHERE update_date <> '2001-01-01T00:00:00Z'"), 0);
  // The count written by UpdateMetadata must survive the rejection that followed it.
  EXPECT_EQ(s.num("SELECT \"count\" FROM dataset WHERE id = " + std::to_string(loaded)), 12);
}

TEST(DatasetRepo, UpdateStateToLoadingFromSixteenCallersAnswersTrueOnce) {
  Schema s;
  auto id = s.local("race", 1);
  // The threads only count outcomes in atomics; the expectations are checked after the join, on
  // the test's own thread.
  std::atomic<int> trues{0}, errors{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i)
    callers.emplace_back([&] {
      auto r = s.repo->UpdateState(test_ctx(), id, models::DatasetState::Loading, "");
      // A caller that loses the race gets false, not an error. With 16 callers the outcome must be
      // one true, fifteen false and no errors.
      if (!r) ++errors;
      else if (*r) ++trues;
    });
  // Joining comes before the checks so that the counters are final, and before the vector goes out
  // of scope, since destroying a joinable thread terminates the program. The lambdas also hold
  // references to locals of this test.
  for (auto& t : callers) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(trues.load(), 1);
}

TEST(DatasetRepo, UpdateJoinCollectionsNamesRepointsBothNames) {
  Schema s;
  auto a = s.local("a");
  // The three joins cover the possible places of the old name: in current_collection, in
  // join_table_path, and in neither.
  s.exec(
      "INSERT INTO dataset (id, name, dataset_type, state) VALUES (500, 'j', 'joined', 1);"
      "INSERT INTO dataset_join (dataset_id, name, current_collection, join_table_path) VALUES"
      " (500, 'main', 'collection_old', ''), (500, 'second', 'collection_b', 'collection_old'),"
      " (500, 'other', 'collection_c', 'collection_d')");
  // An empty old name must change nothing. The join 'main' has an empty join_table_path, so a
  // plain comparison would fill it with collection_new; the later expectation "collection_new|"
  // with nothing after the bar shows that it stayed empty.
  ASSERT_TRUE(s.repo->UpdateJoinCollectionsNames(test_ctx(), "", "collection_new"));
  ASSERT_TRUE(s.repo->UpdateJoinCollectionsNames(test_ctx(), "collection_old", "collection_new"));
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset_join WHERE current_collection = 'collection_old' OR join_table_path ="
                  " 'collection_old'"),
            0);
  EXPECT_EQ(s.text("SELECT current_collection || '|' || join_table_path FROM dataset_join WHERE name = 'main'"),
            "collection_new|");
  EXPECT_EQ(s.text("SELECT current_collection || '|' || join_table_path FROM dataset_join WHERE name = 'second'"),
            "collection_b|collection_new");
  EXPECT_EQ(s.text("SELECT current_collection || '|' || join_table_path FROM dataset_join WHERE name = 'other'"),
            "collection_c|collection_d");
  auto joins = s.repo->ListJoin(test_ctx(), 500);
  ASSERT_TRUE(joins);
  ASSERT_EQ(joins->size(), 3u);
  // Index 1 is expected to be 'second', the join whose table path was replaced, so this relies on
  // the joins coming back in the order they were inserted.
  EXPECT_EQ((*joins)[1].Metadata.JoinTablePath, "collection_new");
  (void)a;
}

TEST(DatasetRepo, DeleteKeepsColumnsOtherDatasetsLinkOrJoinAndReportsTheRest) {
  Schema s;
  auto gone = s.local("gone");
  auto other = s.local("other");
  models::Dataset d;
  d.Base.Id = gone;
  // Each column has a different fate when "gone" is deleted: "shared" is also linked to another
  // dataset, "joined" is named by a join column, and "own" has no other user.
  auto shared = s.column("shared", 0), joined = s.column("joined", 1), own = s.column("own", 2);
  // Iterates over pointers so that the ids are written into these variables and not into copies;
  // the SQL below needs the id of "joined".
  for (auto* c : {&shared, &joined, &own}) ASSERT_TRUE(s.repo->AssociateColumn(test_ctx(), d, *c));
  models::Dataset o;
  o.Base.Id = other;
  ASSERT_TRUE(s.repo->AssociateColumn(test_ctx(), o, shared));
  ASSERT_TRUE(s.repo->AssociateColumn(test_ctx(), o, shared));  // an existing link is kept
  // A joined dataset whose join column names "joined" (no link row).
  s.exec(
      "INSERT INTO dataset (id, name, dataset_type, state) VALUES (600, 'j', 'joined', 1);"
      "INSERT INTO dataset_join (id, dataset_id, name) VALUES (60, 600, 'main');"
      "INSERT INTO dataset_join_column (dataset_join_id, column_id, name) VALUES (60, " +
      std::to_string(joined.Base.Id) + ", 'joined')");
  // Read before the deletion, because the dataset row is the only place where this test can find
  // the id of the local part.
  auto local_id = s.num("SELECT local_id FROM dataset WHERE id = " + std::to_string(gone));

  // A locked dataset cannot go.
  ASSERT_TRUE(s.repo->LockForDelete(test_ctx(), 1, gone));
  // The refused attempt uses its own record, since Delete fills Columns in the record it is given;
  // the successful attempt then starts from an empty one.
  models::Dataset locked;
  locked.Base.Id = gone;
  auto refused = s.repo->Delete(test_ctx(), locked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what().rfind("dataset_repo datasetRepo Delete Delete failed", 0), 0u);
  // The owner must be the one who took the lock, as unlocking goes by owner and dataset.
  ASSERT_TRUE(s.repo->UnlockForDelete(test_ctx(), 1, gone));

  models::Dataset del;
  del.Base.Id = gone;
  auto removed = s.repo->Delete(test_ctx(), del);
  ASSERT_TRUE(removed) << removed.error().what();
  // The record lists the three columns that were linked, while the answer holds just the one whose
  // row was removed. Finding three here also shows that the refused deletion left the links in
  // place.
  EXPECT_EQ(del.Columns.size(), 3u);
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ(removed->at(0).Name, "own");
  EXPECT_EQ(s.num("SELECT count(*) FROM \"column\" WHERE name IN ('shared', 'joined')"), 2);
  EXPECT_EQ(s.num("SELECT count(*) FROM \"column\" WHERE name = 'own'"), 0);
  // The join column row would have gone together with its column, so its survival confirms that
  // "joined" was never deleted.
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset_join_column WHERE dataset_join_id = 60"), 1);
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset_local WHERE id = " + std::to_string(local_id)), 0);
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset WHERE id = " + std::to_string(gone)), 0);
}

TEST(DatasetRepo, GetByIDReadsCalculatedColumnsWithVariablesAndFailsWithTheirRead) {
  Schema s;
  auto id = s.local("calc");
  models::Dataset d;
  d.Base.Id = id;
  auto c = s.column("c", 0);
  models::CalculateColumn calc;
  calc.Formula.Text = "return a + b";
  // "b" comes first in the record but has order 1, and "a" has order 0, so the read must sort the
  // variables to answer "a" first.
  calc.Variables.push_back({{}, "b", 0, 1, "", std::nullopt});
  calc.Variables.push_back({{}, "a", 0, 0, "max", std::nullopt});
  c.Calculate = calc;
  // Associating a new column also stores the calculation and the variables it carries.
  ASSERT_TRUE(s.repo->AssociateColumn(test_ctx(), d, c));
  auto got = s.repo->GetByID(test_ctx(), id);
  ASSERT_TRUE(got) << got.error().what();
  ASSERT_TRUE(got->Local);
  ASSERT_EQ(got->Columns.size(), 1u);
  ASSERT_TRUE(got->Columns[0].Calculate);
  EXPECT_EQ(got->Columns[0].Calculate->Formula.Text, "return a + b");
  ASSERT_EQ(got->Columns[0].Calculate->Variables.size(), 2u);
  EXPECT_EQ(got->Columns[0].Calculate->Variables[0].Name, "a");  // by order
  // A calculated-column read that fails fails the dataset read.
  s.exec("ALTER TABLE calculate_column RENAME COLUMN save_result TO save_result_gone");
  auto failed = s.repo->GetByID(test_ctx(), id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what().rfind("dataset_repo datasetRepo GetByID First failed", 0), 0u)
      << failed.error().what();
}

TEST(DatasetRepo, ListViewConditionsPagingAndOrder) {
  Schema s;
  s.local("b-loaded", 1);
  auto loading = s.local("a-loading", 0);
  s.local("c-internal", 1, "p", true);
  // Inserted without an owner and without a local part. The search text has to be given here
  // because the search case below looks for this row.
  s.exec("INSERT INTO dataset (name, dataset_type, state, search) VALUES ('d-joined', 'joined', 1, 'd-joined')");
  // Condenses a page into "total:name,name,". The total counts all matches before paging, so it
  // can be larger than the number of names. The parameters are taken by value and each case
  // derives its own copy.
  auto names = [&](ListViewParams p) {
    auto page = s.repo->ListView(test_ctx(), p);
    EXPECT_TRUE(page) << page.error().what();
    std::string out = page ? std::to_string(page->Total) + ":" : "";
    if (page)
      for (const auto& r : page->Rows) out += r.Dataset.Name + ",";
    return out;
  };
  ListViewParams by_name;
  by_name.OrderBy = "name";
  by_name.OrderDirection = "ASC";
  EXPECT_EQ(names(by_name), "3:a-loading,b-loaded,d-joined,");
  auto with_internal = by_name;
  with_internal.IncludeInternal = true;
  EXPECT_EQ(names(with_internal), "4:a-loading,b-loaded,c-internal,d-joined,");
  auto only_loading = by_name;
  only_loading.State = models::DatasetState::Loading;
  EXPECT_EQ(names(only_loading), "1:a-loading,");
  auto ids = by_name;
  ids.IncludeIds = {loading};
  EXPECT_EQ(names(ids), "1:a-loading,");
  auto joined = by_name;
  joined.DatasetType = "joined";
  EXPECT_EQ(names(joined), "1:d-joined,");
  auto paged = by_name;
  // Descending order gives d-joined, b-loaded, a-loading; skipping one and taking one leaves
  // b-loaded, with the total still 3. The lower-case direction must be accepted too.
  paged.OrderDirection = "desc";
  paged.Limit = 1;
  paged.Offset = 1;
  EXPECT_EQ(names(paged), "3:b-loaded,");
  auto searched = by_name;
  // Upper case on purpose: the search ignores case and finds the text inside "d-joined".
  searched.Search = "JOIN";
  EXPECT_EQ(names(searched), "1:d-joined,");

  auto page = s.repo->ListView(test_ctx(), by_name);
  ASSERT_TRUE(page);
  // The first row by name is a-loading, which local() created with owner 1; the joined dataset has
  // no owner to load.
  ASSERT_TRUE(page->Rows.at(0).Dataset.Owner);
  EXPECT_EQ(page->Rows[0].Dataset.Owner->Username, "ann");
  EXPECT_EQ(page->Rows[0].Author, "Lee Ann");
  // A deleted owner is not loaded and leaves the author empty.
  s.exec("UPDATE app_users SET is_deleted = true WHERE id = 1");
  page = s.repo->ListView(test_ctx(), by_name);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->Rows.at(0).Dataset.Owner);
  EXPECT_EQ(page->Rows[0].Author, "");

  // Only view_dataset's column names and ASC/DESC reach the statement.
  for (auto [order, dir] : std::vector<std::pair<std::string, std::string>>{
           {"name; DROP TABLE dataset", ""}, {"password", "ASC"}, {"name", "ASC; DROP TABLE dataset"}}) {
    // The three pairs fail for different reasons: text that is no column name, a plain name that
    // is not in the permitted list, and a valid column with an invalid direction. Column and
    // direction must therefore each be checked.
    ListViewParams bad;
    bad.OrderBy = order;
    bad.OrderDirection = dir;
    auto r = s.repo->ListView(test_ctx(), bad);
    ASSERT_FALSE(r) << order << " " << dir;
    EXPECT_EQ(service_message(r.error()).substr(0, 3), "400") << r.error().what();
    // List has its own list of columns and must refuse the same pairs. The braces follow the
    // member order of ListParams: order, direction, name, search, ids.
    auto l = s.repo->List(test_ctx(), {order, dir, "", "", std::nullopt}, std::nullopt, std::nullopt);
    ASSERT_FALSE(l) << order;
  }
  // The four seeded datasets are still there, so none of the refused texts was executed.
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset"), 4);
}

TEST(DatasetRepo, ListAndListWithColumns) {
  Schema s;
  auto a = s.local("alpha"), b = s.local("beta");
  models::Dataset d;
  d.Base.Id = a;
  auto c = s.column("c", 0);
  ASSERT_TRUE(s.repo->AssociateColumn(test_ctx(), d, c));
  // The lock owner is user 2 while the dataset belongs to user 1, so the later check of OwnerId
  // cannot pass by reading the dataset's owner.
  ASSERT_TRUE(s.repo->LockForDelete(test_ctx(), 2, b));
  ListParams p{"name", "DESC", "", "", std::nullopt};
  // Descending by name gives beta, alpha. Limit 1 with offset 1 skips beta and leaves alpha, and
  // the total remains 2.
  auto page = s.repo->ListWithColumns(test_ctx(), p, 1, 1);
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->Total, 2);
  ASSERT_EQ(page->Rows.size(), 1u);
  EXPECT_EQ(page->Rows[0].Name, "alpha");
  EXPECT_EQ(page->Rows[0].Columns.size(), 1u);
  auto plain = s.repo->List(test_ctx(), {"", "", "", "", std::vector<std::uint64_t>{b}}, std::nullopt, std::nullopt);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->Rows.size(), 1u);
  ASSERT_TRUE(plain->Rows[0].DatasetLock);
  EXPECT_EQ(plain->Rows[0].DatasetLock->OwnerId, 2u);
  EXPECT_TRUE(plain->Rows[0].Columns.empty());
  auto locals = s.repo->ListLocal(test_ctx(), {a, b});
  ASSERT_TRUE(locals);
  ASSERT_EQ(locals->size(), 2u);
  EXPECT_TRUE(locals->at(1).Local);
  // An empty id list means no datasets, not a missing filter that would return all of them.
  EXPECT_TRUE(s.repo->ListLocal(test_ctx(), {})->empty());
}

TEST(DatasetRepo, ChecksAndLocks) {
  Schema s;
  auto a = s.local("Same"), b = s.local("other");
  // Id 0 excludes no dataset, whereas a dataset's own id excludes itself, so keeping one's own
  // name is no conflict. The last two cases require an exact match: neither another case ("same")
  // nor a prefix ("Sam") counts.
  struct Exists {
    std::uint64_t id;
    std::string name;
    bool want;
  } exists[] = {{0, "Same", true}, {a, "Same", false}, {b, "Same", true}, {0, "same", false}, {0, "Sam", false}};
  for (const auto& c : exists) {
    auto r = s.repo->AlreadyExists(test_ctx(), c.id, c.name);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.id << " " << c.name;
  }
  // A repeated id answers false although the dataset exists, so callers must remove duplicates
  // before asking.
  struct ByIds {
    std::vector<std::uint64_t> ids;
    bool want;
  } by_ids[] = {{{}, true}, {{a}, true}, {{a, b}, true}, {{a, a}, false}, {{a, 987654}, false}};
  for (const auto& c : by_ids) {
    auto r = s.repo->ExistsByIds(test_ctx(), c.ids);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.ids.size();
  }
  // A lock passes to the new owner; unlocking removes that owner's lock of that dataset only.
  ASSERT_TRUE(s.repo->LockForDelete(test_ctx(), 1, a));
  ASSERT_TRUE(s.repo->LockForDelete(test_ctx(), 2, a));
  ASSERT_TRUE(s.repo->LockForDelete(test_ctx(), 2, b));
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset_lock WHERE dataset_id = " + std::to_string(a) + " AND owner_id = 2"),
            1);
  // Three successful calls leave two rows, because the second call changed the owner of the first
  // lock instead of adding one.
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset_lock"), 2);
  ASSERT_TRUE(s.repo->UnlockForDelete(test_ctx(), 2, a));
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset_lock WHERE dataset_id = " + std::to_string(b)), 1);
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset_lock"), 1);
  // No user 77 exists in this schema, so storing the lock must fail and not be ignored.
  auto unknown = s.repo->LockForDelete(test_ctx(), 77, a);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what().rfind("dataset_repo datasetRepo LockForDelete Create failed", 0), 0u);
}

TEST(DatasetRepo, UpdateWritesNonEmptyFieldsSaveDatasetWritesAll) {
  Schema s;
  auto id = s.local("name");
  s.exec("UPDATE dataset SET comment = 'kept', update_date = '2001-01-01T00:00:00Z' WHERE id = " + std::to_string(id));
  // This copy is taken before the update below and so keeps the old values; SaveDataset later
  // writes it back in full.
  auto d = *s.repo->GetWithPreloads(test_ctx(), id, {"Local", "Fields"});
  models::Dataset patch;
  patch.Base.Id = id;
  patch.Name = "renamed";
  patch.Columns.push_back(s.column("added", 0));
  ASSERT_TRUE(s.repo->Update(test_ctx(), patch));
  const auto where = " FROM dataset WHERE id = " + std::to_string(id);
  // The patch leaves comment and state unset, so both keep their stored values while the name
  // changes.
  EXPECT_EQ(s.text("SELECT name || '|' || comment || '|' || state" + where), "renamed|kept|1");
  EXPECT_EQ(s.num("SELECT count(*)" + where + " AND update_date > '2001-01-01T00:00:00Z'"), 1);
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset_column_ref WHERE dataset_id = " + std::to_string(id)), 1);

  // An empty comment is a real value for SaveDataset: the result "saved|" shows that 'kept' was
  // overwritten, where Update would have left it.
  d.Comment = "";
  d.Name = "saved";
  d.Local->CronString = "";
  d.Local->PluginName = "q";
  // A field with id 0 is inserted, and its new id is written back into d, where the field update
  // at the end picks it up.
  d.Fields.push_back({0, 0, "file", "f.xls"});
  ASSERT_TRUE(s.repo->SaveDataset(test_ctx(), d));
  EXPECT_EQ(s.text("SELECT name || '|' || comment" + where), "saved|");
  EXPECT_EQ(s.text("SELECT plugin_name FROM dataset_local WHERE id = " + std::to_string(*d.LocalId)), "q");
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset_field WHERE dataset_id = " + std::to_string(id)), 1);

  // Carries just the id and the cron text; the empty plugin name must not replace the stored "q".
  models::DatasetLocal lp;
  lp.Base.Id = *d.LocalId;
  lp.CronString = "0 * * * *";
  ASSERT_TRUE(s.repo->UpdateDatasetLocal(test_ctx(), lp));
  EXPECT_EQ(
      s.text("SELECT cron_string || '|' || plugin_name FROM dataset_local WHERE id = " + std::to_string(lp.Base.Id)),
      "0 * * * *|q");
  auto field_id = d.Fields.back().Id;
  // The empty name is skipped and the value is written, which turns "file" with "f.xls" into
  // "file|g.xls".
  ASSERT_TRUE(s.repo->UpdateDatasetField(test_ctx(), {field_id, 0, "", "g.xls"}));
  EXPECT_EQ(s.text("SELECT name || '|' || value FROM dataset_field WHERE id = " + std::to_string(field_id)),
            "file|g.xls");
}

TEST(DatasetRepo, RejectPluginTasksInBatchesCallsBackPerDataset) {
  Schema s;
  // A loading dataset of another plugin, which the rejection of "p" must leave in state 0.
  std::string sql = "INSERT INTO dataset_local (id, plugin_name) VALUES (1000, 'q');";
  sql += "INSERT INTO dataset (name, dataset_type, state, local_id) VALUES ('q-loading', 'local', 0, 1000);";
  for (int i = 0; i < 230; ++i) {
    sql += "INSERT INTO dataset_local (id, plugin_name) VALUES (" + std::to_string(2000 + i) + ", 'p');";
    // Every 23rd dataset is already loaded: i = 0, 23, up to 207 makes 10 of 230, so 220 are left
    // to reject.
    sql += "INSERT INTO dataset (name, dataset_type, state, local_id) VALUES ('p" + std::to_string(i) + "', 'local', " +
           (i % 23 == 0 ? "1" : "0") + ", " + std::to_string(2000 + i) + ");";
  }
  s.exec(sql);
  std::vector<std::uint64_t> seen;
  auto st = s.repo->RejectPluginTasks(test_ctx(), "p", "plugin shutdown", [&](const models::Dataset& d) -> Status {
    // The callback receives the record with its state still Loading and with its local part
    // present.
    EXPECT_EQ(d.State, models::DatasetState::Loading);
    EXPECT_TRUE(d.Local && d.Local->PluginName == "p");
    seen.push_back(d.Base.Id);
    return {};
  });
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(seen.size(), 220u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset WHERE state = 2 AND error_message = 'plugin shutdown'"), 220);
  EXPECT_EQ(s.num("SELECT state FROM dataset WHERE name = 'q-loading'"), 0);

  // A failing callback ends it; what was handled stays handled.
  s.exec("UPDATE dataset SET state = 0 WHERE name LIKE 'p%'");
  int calls = 0;
  st = s.repo->RejectPluginTasks(test_ctx(), "p", "again", [&](const models::Dataset&) -> Status {
    // The third call fails, yet three rows carry the new message: a dataset is rejected before its
    // callback runs, and the failure does not undo that.
    if (++calls == 3) return ::tools::platform::fail("stop");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "dataset_repo datasetRepo RejectPluginTasks callback failed: stop");
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset WHERE error_message = 'again'"), 3);
}

TEST(DatasetRepo, ColumnsAndJoinColumns) {
  Schema s;
  auto id = s.local("cols");
  models::Dataset d;
  d.Base.Id = id;
  auto a = s.column("a", 0), b = s.column("b", 1);
  ASSERT_TRUE(s.repo->AssociateColumn(test_ctx(), d, a));
  ASSERT_TRUE(s.repo->AssociateColumn(test_ctx(), d, b));
  // Removes the link only. The row of "a" has to stay, as the join column further down refers to
  // its id.
  ASSERT_TRUE(s.repo->DeleteColumnAssociations(test_ctx(), d, {a}));
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset_column_ref WHERE dataset_id = " + std::to_string(id)), 1);
  EXPECT_EQ(s.num("SELECT count(*) FROM \"column\" WHERE id = " + std::to_string(a.Base.Id)), 1);
  // Deleting the column itself takes its link with it, so the count falls from 1 to 0 without a
  // separate call.
  ASSERT_TRUE(s.repo->DeleteColumn(test_ctx(), b));
  EXPECT_EQ(s.num("SELECT count(*) FROM dataset_column_ref WHERE dataset_id = " + std::to_string(id)), 0);

  s.exec("INSERT INTO dataset_join (id, dataset_id, name) VALUES (70, " + std::to_string(id) + ", 'main')");
  models::DatasetJoin join;
  join.Id = 70;
  // The two ways to name a column: "existing" gives the id of a stored one, while "fresh" has
  // ColumnId 0 and carries a new column that must be inserted first. Both leave the join id at 0,
  // which CreateJoinColumn takes from the join.
  models::DatasetJoinColumn existing{0, 0, a.Base.Id, std::nullopt, "a", "text"};
  models::DatasetJoinColumn fresh{0, 0, 0, s.column("new", 3), "new", std::nullopt};
  ASSERT_TRUE(s.repo->CreateJoinColumn(test_ctx(), join, existing));
  ASSERT_TRUE(s.repo->CreateJoinColumn(test_ctx(), join, fresh));
  EXPECT_NE(fresh.ColumnId, 0u);
  auto listed = s.repo->ListDatasetJoinColumn(test_ctx(), {70});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& jc : *listed) {
    EXPECT_EQ(jc.DatasetJoinId, 70u);
    // The list answers the join column rows alone, without loading the columns they refer to.
    EXPECT_FALSE(jc.Column);
  }
  EXPECT_TRUE(s.repo->ListDatasetJoinColumn(test_ctx(), {})->empty());
}

}  // namespace
}  // namespace manager::internal::repository::dataset_repo
