// The model records written into and read back from the real metadata schema (every migration applied).
#include "common/backend/db-connector/row_mapping.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "manager/backend/internal/models/column.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/models/filter.hpp"
#include "manager/backend/internal/models/records.hpp"

namespace manager::internal::models {
namespace {

namespace cc = ::cache_connector::common;

// A visitor that records keys and ignores the values, so a record's list can be compared with a
// view's columns. Being a set, it drops order, and a key listed twice counts once.
struct ColumnNames {
  std::set<std::string>& out;
  template <class M>
  void operator()(const char* k, M&&) {
    out.insert(k);
  }
};

// Each test gets its own fixture object, and with it a newly migrated schema and the same seed
// rows, so rows written by one test do not reach another.
class RowMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    auto migrated = migrations::migrate_fresh(*conn_, [](const std::string&) {});
    ASSERT_TRUE(migrated) << migrated.error().what();
    // The tests lean on these ids: 7 as owner, 40 as a filter's dataset and 50 as its view column.
    // User 7 is also why the views give the author as "Lee Ann", last name first.
    ASSERT_TRUE(conn_->exec_script(
        ::tools::testing::test_ctx(),
        "INSERT INTO app_users (id, username, first_name, last_name) VALUES (7, 'ann', 'Ann', 'Lee');"
        "INSERT INTO dataset (id, name) VALUES (40, 'd');"
        "INSERT INTO \"column\" (id, name) VALUES (50, 'c')"));
  }
  // Uses EXPECT because a fatal ASSERT needs a function that returns void. After a failure the
  // caller gets a default T, so its own checks fail as well instead of the test crashing.
  template <class T>
  T read_back(const std::string& sql, std::uint64_t id) {
    auto row = conn_->query_row(::tools::testing::test_ctx(), sql, {id});
    EXPECT_TRUE(row) << row.error().what();
    T t{};
    if (row) {
      auto s = ::db_connector::scan_row(*row, t);
      EXPECT_TRUE(s) << s.error().what();
    }
    return t;
  }
  ::tools::testing::PgDatabase pg_;
  // Declared after pg_ because its initializer calls pg_. Destruction runs in reverse, so the
  // connection closes before the database object goes.
  std::unique_ptr<::tools::db::postgres::PgConn> conn_ = pg_.connect();
};

TEST_F(RowMapping, ColumnDatasetAndItsLocalPartRoundTrip) {
  // The 7 is the owner and the 3 the order, as the checks below show.
  Column c = NewColumn("price", "col_1", "src.price", "numeric", 7, cc::ColumnType::Number, 3);
  c.HasIndex = 1;
  c.Formatter.Prefix = "$";
  // 123456000 ns is exactly 123456 microseconds, so nothing is lost. With 123456789 the last 789
  // ns would not survive and the comparison of dates would fail.
  c.Base.CreateDate = UTCTime::from_unix(1767225600, 123456000);  // microseconds: what the column keeps
  c.Base.UpdateDate = c.Base.CreateDate;
  // The table name carries its own quotes because column is a reserved word in SQL; the same goes
  // for group further down.
  auto cid = ::db_connector::insert_row(::tools::testing::test_ctx(), *conn_, "\"column\"", c);
  ASSERT_TRUE(cid) << cid.error().what();
  c.Base.Id = *cid;
  auto c2 = read_back<Column>("SELECT * FROM \"column\" WHERE id = ?", *cid);
  EXPECT_EQ(c2.Name, "price");
  EXPECT_EQ(c2.Path, "col_1");
  EXPECT_EQ(c2.SourcePath, "src.price");
  EXPECT_EQ(c2.BaseType, cc::ColumnType::Number);
  EXPECT_EQ(c2.HasIndex, 1);
  EXPECT_EQ(c2.Order, 3);
  EXPECT_EQ(c2.OwnerId, std::optional<std::uint64_t>(7));
  EXPECT_EQ(c2.Formatter, c.Formatter);
  EXPECT_EQ(c2.Base.Id, *cid);
  EXPECT_EQ(c2.Base.CreateDate, c.Base.CreateDate);
  // Never set on c, so this shows that an empty optional comes back empty and not as 0.
  EXPECT_FALSE(c2.CalculateId);

  DatasetLocal local;
  local.ScheduleTime = 90;
  local.CronString = "0 5 * * 1";
  local.QueueUid = "q-1";
  local.ProgressTotal = 100;
  local.ProgressCurrent = 40;
  local.ProgressType = 2;
  local.PluginName = "postgres-source";
  local.CollectionName = "collection_1";
  local.PendingCollectionName = "collection_1_pending";
  // Goes in before the dataset, which needs the returned id for its LocalId.
  auto lid = ::db_connector::insert_row(::tools::testing::test_ctx(), *conn_, "dataset_local", local);
  ASSERT_TRUE(lid) << lid.error().what();
  // The stored row has the generated id, so the local copy must take it before the two are
  // compared as a whole.
  local.Base.Id = *lid;
  EXPECT_EQ(read_back<DatasetLocal>("SELECT * FROM dataset_local WHERE id = ?", *lid), local);

  Dataset d;
  d.Name = "sales";
  d.Comment = "q1";
  d.State = DatasetState::Error;
  d.DatasetType = "local";
  d.ErrorMessage = "server shutdown";
  d.LocalId = *lid;
  // 1 << 40 is 1099511627776, which a 32-bit column or member could not hold. The cast comes
  // before the shift because shifting a plain int that far is undefined.
  d.ColumnIndex = int64_t(1) << 40;  // 64-bit
  d.OwnerId = 7;
  d.Search = "sales q1";
  d.Metadata.Count = 12;
  d.DataAccessRestriction = "allow-select";
  d.Internal = true;
  auto did = ::db_connector::insert_row(::tools::testing::test_ctx(), *conn_, "dataset", d);
  ASSERT_TRUE(did) << did.error().what();
  auto d2 = read_back<Dataset>("SELECT * FROM dataset WHERE id = ?", *did);
  EXPECT_EQ(d2.Name, "sales");
  EXPECT_EQ(d2.State, DatasetState::Error);
  EXPECT_EQ(d2.DatasetType, "local");
  EXPECT_EQ(d2.LocalId, std::optional<std::uint64_t>(*lid));
  EXPECT_EQ(d2.ColumnIndex, int64_t(1) << 40);
  EXPECT_EQ(d2.Metadata.Count, 12);
  EXPECT_EQ(d2.DataAccessRestriction, "allow-select");
  EXPECT_TRUE(d2.Internal);
  EXPECT_FALSE(d2.LastUpdateData);
  EXPECT_FALSE(d2.DatasourceId);

  DatasetJoin join;
  join.DatasetId = *did;
  join.Name = "orders";
  join.Scheme = "public";
  join.JoinType = "LEFT";
  join.JoinTable = "orders";
  join.JoinColumn = "id";
  join.ForeignKey = "order_id";
  join.Metadata = {"collection_1", "a.b", "a.b.id", "a.b.order_id"};
  auto jid = ::db_connector::insert_row(::tools::testing::test_ctx(), *conn_, "dataset_join", join);
  ASSERT_TRUE(jid) << jid.error().what();
  join.Id = *jid;
  EXPECT_EQ(read_back<DatasetJoin>("SELECT * FROM dataset_join WHERE id = ?", *jid), join);
  // The leading 0 stands in for the id until the insert returns the real one; the ids of the join
  // and the column come from the rows written above.
  DatasetJoinColumn jc{0, *jid, *cid, std::nullopt, "price", "numeric"};
  auto jcid = ::db_connector::insert_row(::tools::testing::test_ctx(), *conn_, "dataset_join_column", jc);
  ASSERT_TRUE(jcid) << jcid.error().what();
  jc.Id = *jcid;
  EXPECT_EQ(read_back<DatasetJoinColumn>("SELECT * FROM dataset_join_column WHERE id = ?", *jcid), jc);

  // The view adds the author's name.
  auto v = read_back<ViewDataset>("SELECT * FROM view_dataset WHERE id = ?", *did);
  EXPECT_EQ(v.Dataset.Name, "sales");
  EXPECT_EQ(v.Author, "Lee Ann");
  nlohmann::ordered_json j = v;
  EXPECT_EQ(j["author"], "Lee Ann");
  // The row did hold a column index and a search text, so their absence shows that JSON leaves
  // these keys out, not that the values were empty.
  EXPECT_FALSE(j.contains("column_index"));
  EXPECT_FALSE(j.contains("search"));

  // The local part's JSON keys are its column names, and read back whole.
  nlohmann::ordered_json lj = local;
  EXPECT_EQ(lj["pending_collection_name"], "collection_1_pending");
  // Going through dump and parse tests the text form, not just the in-memory JSON object.
  EXPECT_EQ(nlohmann::json::parse(lj.dump()).get<DatasetLocal>(), local);
}

TEST_F(RowMapping, FilterRoundTripWithAndWithoutCustomSelection) {
  Filter f;
  f.OwnerId = 7;
  f.Name = "region";
  f.Key = "region_key";
  f.Position = "top-left";  // a text column
  f.Type = "select";
  f.SubType = "multi";
  f.Action = "EQ";
  f.HasDefaultValue = true;
  // The raw literal keeps both backslashes, which is JSON's escape for one. The check after
  // reading back wants the same characters, neither unescaped nor doubled.
  ASSERT_TRUE(f.DefaultValue.from_db(::tools::db::Value(std::string(R"({"v":"a\\b"})"))));
  f.DatasetSelect.DatasetId = 40;
  f.DatasetSelect.ViewColumnId = 50;
  f.DatasetSelect.OrderDirection = "ASC";
  // Sets nothing but the column id. SetUp seeds no column 5: the id travels as data inside the
  // filter list.
  DatasetFilter only_column;
  only_column.ColumnId = 5;
  f.DatasetSelect.Filters.Items = {only_column};
  f.CustomSelect = FilterCustomSelect{{CustomSelection{"k", "Label"}}};
  auto id = ::db_connector::insert_row(::tools::testing::test_ctx(), *conn_, "filter", f);
  ASSERT_TRUE(id) << id.error().what();
  auto g = read_back<Filter>("SELECT * FROM filter WHERE id = ?", *id);
  EXPECT_EQ(g.Name, "region");
  EXPECT_EQ(g.Position, "top-left");
  EXPECT_TRUE(g.HasDefaultValue);
  EXPECT_EQ(g.DefaultValue.to_db().to_text(), R"({"v":"a\\b"})");
  // Fatal on purpose: the next check indexes the first item, which would be undefined on an empty
  // list.
  ASSERT_EQ(g.DatasetSelect.Filters.Items.size(), 1u);
  EXPECT_EQ(g.DatasetSelect.Filters.Items[0].ColumnId, std::optional<std::uint64_t>(5));
  ASSERT_TRUE(g.CustomSelect);
  EXPECT_EQ(g.CustomSelect->Items.at(0).Label, "Label");

  // No custom selection: null in the column, none read back.
  f.CustomSelect.reset();
  f.DefaultValue = {};
  auto id2 = ::db_connector::insert_row(::tools::testing::test_ctx(), *conn_, "filter", f);
  ASSERT_TRUE(id2) << id2.error().what();
  // Asks the database itself, since reading the record back could not tell an SQL null from a
  // stored JSON null.
  auto raw = conn_->query_row(
      ::tools::testing::test_ctx(),
      "SELECT custom_select IS NULL AS none, default_value IS NULL AS nodef FROM filter WHERE id = ?", {*id2});
  EXPECT_EQ(raw->get<bool>("none").value(), true);
  EXPECT_EQ(raw->get<bool>("nodef").value(), true);
  auto h = read_back<ViewFilter>("SELECT * FROM view_filter WHERE id = ?", *id2);
  EXPECT_FALSE(h.Filter.CustomSelect);
  EXPECT_EQ(h.Author, "Lee Ann");
}

TEST_F(RowMapping, ViewsOfSchedulesAndThemes) {
  // Written with plain SQL and four columns; the remaining ones take whatever the schema gives
  // them, and the view must still read into the record.
  ASSERT_TRUE(
      conn_->exec_script(::tools::testing::test_ctx(),
                         "INSERT INTO theme (id, name, system_name, owner_id) VALUES (3, 'dark', 'sys-dark', 7);"));
  auto t = read_back<ViewTheme>("SELECT * FROM view_theme WHERE id = ?", 3);
  EXPECT_EQ(t.Name, "dark");
  EXPECT_EQ(t.SystemName, "sys-dark");
  EXPECT_EQ(t.Author, "Lee Ann");
  nlohmann::ordered_json tj = t;
  EXPECT_EQ(tj["author"], "Lee Ann");

  // Every column of the schedule view has its member, and every listed member its column.
  auto cols = conn_->query(
      ::tools::testing::test_ctx(),
      "SELECT column_name FROM information_schema.columns WHERE table_name = 'view_dataset_update_schedule'");
  ASSERT_TRUE(cols);
  std::set<std::string> in_view;
  for (const auto& r : cols->rows) in_view.insert(r.get<std::string>("column_name").value());
  std::set<std::string> listed;
  ColumnNames names{listed};
  // A default object is enough, as only the keys are collected.
  ViewDatasetUpdateSchedule s;
  s.visit(names);
  // Equality works both ways: a view column without a member fails, and so does a listed key
  // without a column.
  EXPECT_EQ(listed, in_view);
}

// Users through view_alive_user: an empty e-mail is stored as null, a soft-deleted user is not read;
// groups and roles through their tables and views.
TEST_F(RowMapping, UsersGroupsAndRoles) {
  Users u;
  u.Username = "bob";
  u.FirstName = "Bob";
  u.LastName = "Doe";
  u.Email = "";
  u.AuthMethod = "cli";
  u.PasswordHash = "$2a$10$hash";
  u.SuperUser = true;
  auto id = ::db_connector::insert_row(::tools::testing::test_ctx(), *conn_, Users::kTable, u);
  ASSERT_TRUE(id) << id.error().what();
  // Checked in SQL, so the null is seen in the table and not inferred from an empty optional.
  auto stored = conn_->query_row(::tools::testing::test_ctx(),
                                 "SELECT email IS NULL AS no_mail FROM app_users WHERE id = ?", {*id});
  EXPECT_TRUE(stored->get<bool>("no_mail").value());
  auto back = read_back<Users>("SELECT * FROM view_alive_user WHERE id = ?", *id);
  EXPECT_EQ(back.Username, "bob");
  EXPECT_FALSE(back.Email);
  EXPECT_EQ(back.AuthMethod, "cli");
  EXPECT_EQ(back.PasswordHash, "$2a$10$hash");
  EXPECT_TRUE(back.SuperUser);
  EXPECT_FALSE(back.IsDeleted);
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(), "UPDATE app_users SET is_deleted = true WHERE id = ?", {*id}));
  // Uses query rather than query_row because the expected outcome is an empty result, not a row.
  EXPECT_EQ(
      conn_->query(::tools::testing::test_ctx(), "SELECT * FROM view_alive_user WHERE id = ?", {*id})->rows.size(), 0u);

  Group g;
  g.Name = "analysts";
  g.Comment = "c";
  g.OwnerId = 7;
  g.Search = "analysts c";
  auto gid = ::db_connector::insert_row(::tools::testing::test_ctx(), *conn_, "\"group\"", g);
  ASSERT_TRUE(gid) << gid.error().what();
  g.Base.Id = *gid;
  auto gb = read_back<Group>("SELECT * FROM \"group\" WHERE id = ?", *gid);
  EXPECT_EQ(gb.Name, g.Name);
  EXPECT_EQ(gb.Search, g.Search);
  EXPECT_EQ(gb.OwnerId, g.OwnerId);
  auto vg = read_back<ViewGroup>("SELECT * FROM view_group WHERE id = ?", *gid);
  // The group was created without members, so the view must count 0 and not give null.
  EXPECT_EQ(vg.UsersLength, 0);

  Role r;
  r.Name = "viewer";
  r.Description = "reads";
  r.OwnerId = 7;
  r.Search = "viewer";
  auto rid = ::db_connector::insert_row(::tools::testing::test_ctx(), *conn_, "role", r);
  ASSERT_TRUE(rid) << rid.error().what();
  auto vr = read_back<ViewRole>("SELECT * FROM view_role WHERE id = ?", *rid);
  EXPECT_EQ(vr.Role.Name, "viewer");
  // Passes only if rows go through columns, since visit has no search key.
  EXPECT_EQ(vr.Role.Search, "viewer");
  EXPECT_EQ(vr.Author, "Lee Ann");
  nlohmann::ordered_json rj = vr;
  EXPECT_EQ(rj["author"], "Lee Ann");
  EXPECT_FALSE(rj.contains("search"));
  // This record lists no id, so the row is written with explicit SQL and found again by its role.
  RoleModuleAccess access{*rid, true, "manager"};
  ASSERT_TRUE(conn_->exec(::tools::testing::test_ctx(),
                          "INSERT INTO role_module_access (role_id, disabled, module_name) VALUES (?, ?, ?)",
                          {access.RoleId, access.Disabled, access.ModuleName}));
  auto ab = read_back<RoleModuleAccess>("SELECT * FROM role_module_access WHERE role_id = ?", *rid);
  EXPECT_EQ(ab.ModuleName, "manager");
  EXPECT_TRUE(ab.Disabled);
}

}  // namespace
}  // namespace manager::internal::models
