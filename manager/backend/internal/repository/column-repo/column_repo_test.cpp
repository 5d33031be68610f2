/*
 * Runs the column repository against a real Postgres database, so that its SQL, the schema's
 * constraints and the C++ code are tested together. Each test builds its own Schema, which
 * connects, migrates, creates the repository and inserts three datasets and four columns before
 * the test body starts. Results are turned into short texts by service_text and error_of, so that
 * success, status code, message and source error can be compared in one table of cases. Raw SQL on
 * a separate connection prepares links and dates and checks what was stored.
 */
#include "manager/backend/internal/repository/column-repo/column_repo.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::internal::repository::column_repo {
namespace {

namespace mm = manager::internal::migrations;
using ::cache_connector::common::ColumnType;
using ::tools::testing::test_ctx;

// Dataset 1 (local, table collection_1) with columns made in the order b, c, a; dataset 2 (joined, no
// local record) with column z; dataset 3 without columns.
struct Schema {
  // The steps depend on each other: the tables must exist before the inserts, and the datasets
  // before the link rows that name them. Failures are reported with EXPECT, because ASSERT returns
  // from the function and cannot be used in a constructor.
  Schema() {
    conn = pg.connect();
    auto migrated = mm::migrate_fresh(*conn, [](const std::string&) {});
    EXPECT_TRUE(migrated) << migrated.error().what();
    repo = NewColumnRepo(::db_connector::tx::NewDBExtractor(pg.pool()));
    auto st = conn->exec_script(test_ctx(), R"(
INSERT INTO dataset_local (id, collection_name) VALUES (1, 'collection_1');
INSERT INTO dataset (id, name, dataset_type, state, local_id) VALUES (1, 'one', 'local', 1, 1),
  (2, 'two', 'joined', 1, NULL), (3, 'three', 'local', 1, NULL);
)");
    EXPECT_TRUE(st) << st.error().what();
    for (auto [ds, name, type] : std::vector<std::tuple<int, std::string, ColumnType>>{{1, "b", ColumnType::Number},
                                                                                       {1, "c", ColumnType::Text},
                                                                                       {1, "a", ColumnType::DateTime},
                                                                                       {2, "z", ColumnType::Text}}) {
      auto c = models::NewColumn(name, "col_" + name, name, "f_" + name, std::nullopt, type, 0);
      EXPECT_TRUE(repo->Create(test_ctx(), c));
      // The id is stored before the date is computed, so ids.size() already counts this column: b
      // is dated 9 minutes back, c 8, a 7 and z 6. Newest first, dataset 1 therefore reads a, c,
      // b.
      ids[name] = c.Base.Id;
      // Distinct creation times, oldest first.
      EXPECT_TRUE(conn->exec(test_ctx(),
                             "UPDATE \"column\" SET create_date = now() - (? || ' minutes')::interval WHERE id = ?",
                             {std::to_string(10 - ids.size()), static_cast<std::int64_t>(c.Base.Id)}));
      // Create inserts the column row alone; this link row is what puts the column into a dataset.
      EXPECT_TRUE(conn->exec(test_ctx(), "INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
                             {ds, static_cast<std::int64_t>(c.Base.Id)}));
    }
  }
  // Gives the first value of the first row. The queries cast numbers to text, since a value that
  // is not text reads as "?"; SQL NULL reads as "<null>", which keeps it apart from an empty
  // string.
  std::string text(const std::string& sql) {
    auto row = conn->query_row(test_ctx(), sql);
    EXPECT_TRUE(row) << (row ? "" : row.error().what());
    if (!row || row->values().at(0).is_null()) return "<null>";
    return row->values().at(0).as_text().value_or("?");
  }

  ::tools::testing::PgDatabase pg;
  std::unique_ptr<::tools::db::postgres::PgConn> conn;
  std::shared_ptr<Repository> repo;
  std::map<std::string, std::uint64_t> ids;
};

// Builds "code message (source)", for example "500 invalid column model (malformed repository
// request)". The brackets are left out without a source error, and an error of another kind is
// marked as such instead of passing for a service error.
std::string service_text(const ::tools::platform::Error& e) {
  const auto* se = ::tools::server_errors::find_service_error(e);
  if (se == nullptr) return "no service error: " + e.what();
  std::string out = std::to_string(se->HttpCode) + " " + se->Message;
  if (se->SourceError) out += " (" + se->SourceError->what() + ")";
  return out;
}

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "ok" : service_text(r.error());
}
std::string error_of(const Status& r) { return r ? "ok" : service_text(r.error()); }

TEST(ColumnRepo, ReadsAndTheirNotFoundAnswers) {
  Schema s;
  const auto a = s.ids["a"], b = s.ids["b"], z = s.ids["z"];
  // The calls run while the table is filled. Asking for {b, b} finds one row for two ids, and {b,
  // z} also finds one, as z belongs to dataset 2; both fail on the row count. Dataset 3 has no
  // columns, so even the empty id list finds nothing there.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"Get missing", error_of(s.repo->Get(test_ctx(), 999999)), "404 column in dataset not found"},
      {"Get", error_of(s.repo->Get(test_ctx(), a)), "ok"},
      {"GetInDatasetByID other dataset", error_of(s.repo->GetInDatasetByID(test_ctx(), 1, z)),
       "404 column in dataset not found"},
      {"GetInDatasetByIDs repeated", error_of(s.repo->GetInDatasetByIDs(test_ctx(), 1, {b, b})),
       "404 columns in dataset not found"},
      {"GetInDatasetByIDs other dataset", error_of(s.repo->GetInDatasetByIDs(test_ctx(), 1, {b, z})),
       "404 columns in dataset not found"},
      {"GetInDatasetByIDs no columns", error_of(s.repo->GetInDatasetByIDs(test_ctx(), 3, {})),
       "404 columns in dataset not found"},
      {"GetColumnInfo no dataset", error_of(s.repo->GetColumnInfo(test_ctx(), 999, a)), "404 ColumnInfo not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // An empty id list sets no filter, so all three columns of dataset 1 come back.
  auto all = s.repo->GetInDatasetByIDs(test_ctx(), 1, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto two = s.repo->GetInDatasetByIDs(test_ctx(), 1, {a, b});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  auto info = s.repo->GetColumnInfo(test_ctx(), 1, a);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (ColumnInfo{a, "col_a", "f_a", "collection_1"}));
  // A column outside the dataset is a success with an empty ColumnInfo, unlike the missing dataset
  // above, which is a 404. Callers have to look at the Id.
  auto not_in = s.repo->GetColumnInfo(test_ctx(), 1, z);
  ASSERT_TRUE(not_in);
  EXPECT_EQ(*not_in, ColumnInfo{});
  // Dataset 2 has no local record, so the column's own fields are filled and just the table name
  // stays empty.
  auto joined = s.repo->GetColumnInfo(test_ctx(), 2, z);
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, (ColumnInfo{z, "col_z", "f_z", ""}));
}

TEST(ColumnRepo, ListOrdersPagesAndCountsAll) {
  Schema s;
  // Packs the total and the row names into one text: "3:b" means one row on the page out of three
  // in the dataset.
  auto names = [&](ListParams p) {
    auto page = s.repo->List(test_ctx(), 1, p);
    if (!page) return service_text(page.error());
    std::string out = std::to_string(page->Total) + ":";
    for (const auto& c : page->Rows) out += c.Name;
    return out;
  };
  // Covers the default order, each allowed column, paging and refused input. The base_type row
  // gives c, b, a because Text sorts before Number and Number before DateTime. Limit 1 with offset
  // 1 gives b while the total stays 3. An empty direction sorts upwards, and lower-case desc is
  // accepted.
  struct Case {
    ListParams params;
    std::string want;
  } cases[] = {
      {{}, "3:acb"},  // newest first
      {{100, 0, "name", "ASC"}, "3:abc"},
      {{100, 0, "name", "desc"}, "3:cba"},
      {{100, 0, "base_type", "ASC"}, "3:cba"},
      {{1, 1, "name", "ASC"}, "3:b"},
      {{100, 0, "field_type", ""}, "3:abc"},
      {{100, 0, "path", "ASC"}, "400 validation error"},
      {{100, 0, "name", "ASC, (SELECT 1)"}, "400 validation error"},
      {{100, 0, "name; DROP TABLE dataset", ""}, "400 validation error"},
  };
  for (const auto& c : cases) {
    auto got = names(c.params);
    // A refusal is compared by its first three characters, the status code; the other rows must
    // match in full.
    if (c.want.starts_with("400")) EXPECT_EQ(got.substr(0, 3), "400") << c.params.OrderBy << " " << got;
    else EXPECT_EQ(got, c.want) << c.params.OrderBy << " " << c.params.OrderDirection;
  }
  // The three datasets are still there, so the DROP TABLE passed as a sort column was not run.
  EXPECT_EQ(s.text("SELECT count(*)::text FROM dataset"), "3");
}

TEST(ColumnRepo, WritesZeroValuesAndRefusesRecordsWithoutId) {
  Schema s;
  auto col = *s.repo->Get(test_ctx(), s.ids["a"]);
  UpdateParams p;
  // The empty name has to reach the table: Update writes zero values too and does not read them as
  // "leave unchanged".
  p.Name = "";
  p.FieldType = "number";
  p.BaseType = ColumnType::Number;
  p.Path = "col_9";
  p.Order = 4;
  p.Formatter = models::DefaultColumnFormatSettings();
  p.Formatter.Prefix = "$";
  ASSERT_TRUE(s.repo->Update(test_ctx(), &col, p));
  // Reads the row again, so the checks look at what the database holds and not at the struct
  // passed to Update.
  auto back = *s.repo->Get(test_ctx(), col.Base.Id);
  EXPECT_EQ(back.Name, "");
  EXPECT_EQ(back.BaseType, ColumnType::Number);
  EXPECT_EQ(back.Order, 4);
  EXPECT_EQ(back.Formatter.Prefix, "$");
  // Starts from the stored settings, because UpdateFormatter replaces the whole formatter and not
  // single fields of it.
  auto f = back.Formatter;
  f.Suffix = "%";
  ASSERT_TRUE(s.repo->UpdateFormatter(test_ctx(), &back, f));
  EXPECT_EQ(s.repo->Get(test_ctx(), col.Base.Id)->Formatter.Suffix, "%");

  models::CalculateColumn cc;
  cc.Formula.Text = "return 1";
  // Must come before the variable, which refers to the id that this call puts into cc.
  ASSERT_TRUE(s.repo->CreateCalculate(test_ctx(), cc));
  ASSERT_NE(cc.Base.Id, 0u);
  models::CalculateColumnVariable v;
  v.Name = "x";
  v.CalculateId = cc.Base.Id;
  v.VariableColumnId = s.ids["b"];
  ASSERT_TRUE(s.repo->CreateCalculateVariable(test_ctx(), v));
  // The error is set before the formula is updated, so that the next check shows UpdateCalculate
  // leaving the error text alone.
  ASSERT_TRUE(s.repo->SetErrorCalculate(test_ctx(), &cc, "bad script"));
  ASSERT_TRUE(s.repo->UpdateCalculate(test_ctx(), &cc, {models::Formula{"return 2"}, true}));
  const auto where = " FROM calculate_column WHERE id = " + std::to_string(cc.Base.Id);
  // The formula is stored as bytes, so it is decoded before it can be joined with the other values
  // into one text.
  EXPECT_EQ(s.text("SELECT convert_from(formula, 'UTF8') || '|' || save_result || '|' || error" + where),
            "return 2|true|bad script");
  ASSERT_TRUE(s.repo->SetErrorCalculate(test_ctx(), &cc, ""));
  EXPECT_EQ(s.text("SELECT error" + where), "");

  // The column with its calculated record and variables.
  ASSERT_TRUE(s.conn->exec(test_ctx(), "UPDATE \"column\" SET calculate_id = ? WHERE id = ?",
                           {static_cast<std::int64_t>(cc.Base.Id), static_cast<std::int64_t>(s.ids["c"])}));
  auto with = s.repo->GetInDatasetByID(test_ctx(), 1, s.ids["c"]);
  ASSERT_TRUE(with) << with.error().what();
  ASSERT_TRUE(with->Calculate);
  EXPECT_EQ(with->Calculate->Formula.Text, "return 2");
  ASSERT_EQ(with->Calculate->Variables.size(), 1u);
  EXPECT_EQ(with->Calculate->Variables[0].VariableColumnId, s.ids["b"]);

  // Deleting the source column clears the variable's reference; deleting the variable removes it.
  ASSERT_TRUE(s.repo->Delete(test_ctx(), s.ids["b"]));
  EXPECT_EQ(
      s.text("SELECT variable_column_id::text FROM calculate_column_variable WHERE id = " + std::to_string(v.Base.Id)),
      "<null>");
  EXPECT_EQ(s.text("SELECT count(*)::text FROM dataset_column_ref WHERE column_id = " + std::to_string(s.ids["b"])),
            "0");
  ASSERT_TRUE(s.repo->DeleteCalculateVariable(test_ctx(), v));
  EXPECT_EQ(s.text("SELECT count(*)::text FROM calculate_column_variable"), "0");

  // Both records keep id 0. The table shows that a null pointer and a record without an id get the
  // same answer, and that the message names the kind of record.
  models::Column fresh;
  models::CalculateColumn no_id;
  struct Refused {
    const char* name;
    Status got;
    std::string want;
  } refused[] = {
      {"Update", s.repo->Update(test_ctx(), &fresh, p), "500 invalid column model (malformed repository request)"},
      {"Update null", s.repo->Update(test_ctx(), nullptr, p),
       "500 invalid column model (malformed repository request)"},
      {"UpdateFormatter", s.repo->UpdateFormatter(test_ctx(), &fresh, f),
       "500 invalid column model (malformed repository request)"},
      {"UpdateCalculate", s.repo->UpdateCalculate(test_ctx(), &no_id, {}),
       "500 invalid calculate column model (malformed repository request)"},
      {"SetErrorCalculate", s.repo->SetErrorCalculate(test_ctx(), nullptr, "x"),
       "500 invalid calculate column model (malformed repository request)"},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of(c.got), c.want) << c.name;
}

}  // namespace
}  // namespace manager::internal::repository::column_repo
