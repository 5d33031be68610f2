// The payload of one item replaced, with its column index kept in step, and a deleted manager column
// stripped from the table items that show it, inside the mirror's transaction.
#include "dashboard/backend/internal/use-cases/settings-item-use-case/settings_item_use_case.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "dashboard/backend/internal/repository/db/repo_test_support.hpp"

namespace dashboard::internal::use_cases::settings_item_use_case {
namespace {

namespace gw = ::tools::remote::gateway_client::testing;
namespace ar = services::access_rights_service;
namespace uc = ::tools::user_context;
using ::app_types::type_module::UserAccessInfo;

// Table 10 shows columns 7 and 8 (with keys of its own), table 11 column 7; item 12 is a text item
// indexed under 7 all the same; item 20 lies on the layer of project 2.
constexpr const char* kFixture = R"sql(
  INSERT INTO project (id, name) VALUES (1, 'P1'), (2, 'P2');
  INSERT INTO layer (id, project_id, name) VALUES (1, 1, 'L1'), (2, 2, 'L2');
  INSERT INTO settings_item (id, layer_id, type, uid, payload) VALUES
    (10, 1, 'table', 'a', '{"name":"T","type":1,"extra":{"k":[1,2]},"dataOption":{"dataset_id":3,"method":"table",
      "pivot_params":null,"sort":[{"column_id":7,"direction":"asc","agg_fn":""}],
      "blocks":[{"key":"","agg_fn":"","columns":[{"column_id":7},{"column_id":8}]}]},"settings":{"w":1}}'),
    (11, 1, 'table', 'b', '{"dataOption":{"dataset_id":3,"filters":[{"column_id":7,"action":"eq"}]},"note":"kept"}'),
    (12, 1, 'text', 'c', '{"text":"column 7"}'),
    (20, 2, 'table', 'd', '{}');
  INSERT INTO settings_item_column (settings_item_id, dataset_id, column_id) VALUES
    (10, 3, 7), (10, 3, 8), (11, 3, 7), (12, 3, 7);
)sql";

class SettingsItems : public ::testing::Test {
 protected:
  // The fixture goes in before the grants, which refer to project 1. A failed ASSERT here is a
  // fatal failure in SetUp, so gtest skips the test body and use_case_ is not touched while still
  // null.
  void SetUp() override {
    db_.exec(kFixture);
    auto rights_repo = ar::NewAccessRightsRepo(db_.ext);
    ASSERT_TRUE(rights_repo->CreateOwner(db_.uc, ar::kEntityProject, 1, 1));
    // AccessRight 1 is too little for an update, which the "read access only" case relies on.
    ASSERT_TRUE(rights_repo->CreateUsers(db_.uc, ar::kEntityProject, 1, {{.UserId = 2, .AccessRight = 1}}));
    auto manager = ::tools::remote::manager_client::NewManagerHTTPClient(
        gw::TestHTTP(), gw::TestGatewayClient(gateway_, gw::TestHTTP()), "dashboard", "s3cret", gw::FastOptions());
    use_case_ = NewLayerUseCase(db_.inj, repository::db::NewSettingsItemRepository(db_.ext),
                                repository::db::NewSettingsItemColumnRepo(db_.ext),
                                services::role_model_service::NewRoleModelService(),
                                ar::NewAccessRightsService(rights_repo, manager, log_.logger),
                                std::make_shared<services::data_option_service::DataOptionService>(), log_.logger);
  }

  // A caller with the given role codes, built on the database context. The default code 2 passes
  // the role test, so tests that do not name codes get as far as the access rights; code 4 is the
  // one the refusals use to fail earlier.
  uc::UserContext as(std::uint64_t user, std::vector<std::int64_t> codes = {2}) {
    return uc::UserContext::New(db_.uc, {uc::WithUserInfo(std::make_shared<UserAccessInfo>(
                                            UserAccessInfo{.has_access_codes = codes, .user_id = user}))});
  }
  // The text is PostgreSQL's own rendering of the stored JSON, with a space after each colon, so
  // it is either parsed or compared with a literal in that form.
  std::string payload(int id) {
    return db_.text("SELECT payload::text FROM settings_item WHERE id = " + std::to_string(id));
  }
  // The index rows of one item as "dataset:column" pairs in column order: item 10 starts as
  // "3:7,3:8". Without the coalesce an item with no rows would give SQL NULL, as string_agg does
  // over nothing, instead of "".
  std::string index_of(int id) {
    return db_.text(
        "SELECT coalesce(string_agg(dataset_id || ':' || column_id, ',' ORDER BY column_id), '') FROM "
        "settings_item_column WHERE settings_item_id = " +
        std::to_string(id));
  }
  // Plays the mirror: opens a transaction on a connection of its own, runs the callback in it and
  // then ends it. COMMIT needs both the caller's wish and a callback that succeeded, so after an
  // error everything the callback wrote on this connection is rolled back, and the tests then read
  // what really stayed.
  Status delete_column(std::uint64_t column, bool commit) {
    auto conn = db_.pg.connect();
    EXPECT_TRUE(conn->exec(db_.uc, "BEGIN"));
    auto st = use_case_->SynchronizerDeleteColumns()(db_.uc, *conn, column);
    EXPECT_TRUE(conn->exec(db_.uc, commit && st ? "COMMIT" : "ROLLBACK"));
    return st;
  }

  repository::db::testing::RepoDb db_;
  gw::FakeGateway gateway_;
  gw::MemoryLog log_;
  std::shared_ptr<UseCase> use_case_;
};

TEST_F(SettingsItems, UpdateReplacesThePayloadAndItsIndex) {
  const std::string before = payload(10);
  // An empty request has no payload key at all, which is different from a JSON null: the stored
  // bytes must stay as they were, and the layer is still answered.
  auto kept = use_case_->Update(as(1), 1, 10, {});
  ASSERT_TRUE(kept) << kept.error().what();
  EXPECT_EQ(payload(10), before);
  EXPECT_EQ(kept->layer.id, 1u);
  EXPECT_EQ(kept->layer.project_id, 1u);

  // The new payload names dataset 4 and, in its sort, column 9, so the old pairs 3:7 and 3:8 must
  // give way to the single pair 4:9. The key "z" checks that keys outside dataOption are stored
  // too.
  auto changed = use_case_->Update(
      as(1), 1, 10, {.payload = R"({"name":"T2","dataOption":{"dataset_id":4,"sort":[{"column_id":9}]},"z":1})"});
  ASSERT_TRUE(changed) << changed.error().what();
  EXPECT_EQ(nlohmann::json::parse(payload(10))["z"], 1);
  EXPECT_EQ(index_of(10), "4:9");

  // A JSON null is a payload like any other: it is stored as null and, naming no columns, empties
  // the index.
  auto null = use_case_->Update(as(1), 1, 10, {.payload = "null"});
  ASSERT_TRUE(null) << null.error().what();
  EXPECT_EQ(payload(10), "null");
  EXPECT_EQ(index_of(10), "");
}

TEST_F(SettingsItems, UpdateRefusals) {
  using repository::db::testing::service_error;
  // Each row breaks one condition and keeps the earlier ones met, so the expected message tells
  // which test refused. Item 20 is asked for through project 1, which user 1 owns, so only the
  // item's own layer, in project 2, can be the reason.
  struct {
    const char* name;
    uc::UserContext who;
    std::uint64_t project, item;
    int status;
    const char* message;
  } cases[] = {
      {"no project role", as(1, {4}), 1, 10, 403, "not enough role rights"},
      {"read access only", as(2, {1}), 1, 10, 403, "not enough access rights"},
      {"no rights on the project", as(3), 1, 10, 403, "not enough access rights"},
      {"item of another project", as(1), 1, 20, 400, "the settings item do not belong to this project"},
      {"missing item", as(1), 1, 999, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = use_case_->Update(c.who, c.project, c.item, {.payload = "1"});
    // An ASSERT leaves the whole test and not just this round, so the cases after a failed one are
    // not run; it also keeps the lines below from reading an error or a pointer that is not there.
    ASSERT_FALSE(r);
    const auto* se = service_error(r.error());
    ASSERT_NE(se, nullptr) << r.error().what();
    EXPECT_EQ(se->HttpCode, c.status);
    EXPECT_EQ(se->Message, c.message);
  }
  // The refused payload was "1", so neither item may hold it: a refusal has to come before the
  // write.
  EXPECT_EQ(nlohmann::json::parse(payload(20)), nlohmann::json::object());
  EXPECT_NE(payload(10), "1");
}

TEST_F(SettingsItems, DeletedColumnLeavesBothTablesAndKeepsTheirOtherKeys) {
  ASSERT_TRUE(delete_column(7, true));
  auto t10 = nlohmann::json::parse(payload(10));
  EXPECT_EQ(t10["extra"], nlohmann::json::parse(R"({"k":[1,2]})"));
  EXPECT_EQ(t10["settings"], nlohmann::json::parse(R"({"w":1})"));
  EXPECT_EQ(t10["name"], "T");
  // Column 7 was the only sort entry, so the list ends as null and not as an empty array.
  EXPECT_EQ(t10["dataOption"]["sort"], nullptr);
  // The block showed columns 7 and 8; only the entry of 7 goes, and the block itself stays with 8.
  EXPECT_EQ(t10["dataOption"]["blocks"][0]["columns"].size(), 1u);
  EXPECT_EQ(t10["dataOption"]["blocks"][0]["columns"][0]["column_id"], 8);
  // The payload is decoded and written back, and the item's own id must not slip into it on the
  // way.
  EXPECT_FALSE(t10.contains("id"));
  auto t11 = nlohmann::json::parse(payload(11));
  EXPECT_EQ(t11["note"], "kept");
  EXPECT_EQ(t11["dataOption"]["filters"], nullptr);
  // Item 11 never had a sort, and the rewrite must not add one. This asks contains because
  // operator[] on a non-const object inserts a null for an absent key and would hide the
  // difference.
  EXPECT_FALSE(t11["dataOption"].contains("sort"));
  // Item 12 is a text item: its payload stays although it was indexed under column 7, while its
  // index row goes with the others, as the count of 0 below shows.
  EXPECT_EQ(payload(12), R"({"text": "column 7"})");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM settings_item_column WHERE column_id = 7"), 0);
  EXPECT_EQ(index_of(10), "3:8");
  EXPECT_NE(log_.text().find("SynchronizerDeleteColumns remove column with id 7, SynchronizerDeleteColumns "
                             "settingsItem by id 10"),
            std::string::npos);
}

TEST_F(SettingsItems, UndecodableTablePayloadFailsTheWholeDeletion) {
  // The type is a number in the fixture's item 10; a string in its place makes item 11 impossible
  // to decode, while item 10 stays good.
  db_.exec(R"sql(UPDATE settings_item SET payload = '{"type":"one","dataOption":{}}' WHERE id = 11)sql");
  const std::string before = payload(10);
  auto st = delete_column(7, true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what().find("settings_item_use_case useCase SynchronizerDeleteColumns Unmarshal failed"),
            std::string::npos)
      << st.error().what();
  // Item 10 could have been rewritten on its own, but the error rolls the transaction back, so its
  // payload is unchanged and the three index rows of column 7 (items 10, 11 and 12) are all still
  // there, whichever item was handled first.
  EXPECT_EQ(payload(10), before);
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM settings_item_column WHERE column_id = 7"), 3);
}

}  // namespace
}  // namespace dashboard::internal::use_cases::settings_item_use_case
