// Projects written, read and deleted with their rights rows; layers reordered without touching anything
// else of them.
#include "dashboard/backend/internal/services/project-service/project_service.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "dashboard/backend/internal/repository/db/repo_test_support.hpp"

namespace dashboard::internal::services::project_service {
namespace {

namespace gw = ::tools::remote::gateway_client::testing;
namespace ar = access_rights_service;

// A manager that drops every user look-up.
struct DroppingManager {
  // Both the list route and the single user route answer 500, which makes LoadOwners and LoadOwner
  // fail alike. The routes are registered before the server is started on the engine.
  DroppingManager() {
    e.GET("/api/module/v1/user", [](::tools::http::Context& c) { c.json(500, {{"message", "down"}}); });
    e.GET("/api/module/v1/user/:id", [](::tools::http::Context& c) { c.json(500, {{"message", "down"}}); });
    s = std::make_unique<::tools::http::testing::TestServer>(e);
  }
  ::tools::http::Engine e{};
  // Declared after the engine, so it is destroyed first, while the engine it was given still
  // exists.
  std::unique_ptr<::tools::http::testing::TestServer> s{};
};

// Runs the service on repositories over a test database. Only the manager is faked, so the tests
// can check the stored rows with plain SQL beside the service's answers.
class Projects : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client finds the manager through the gateway, so the fake gateway has to know the test
    // server's address under this name.
    gateway_.set("manager", manager_.s->url(""));
    rights_ = ar::NewAccessRightsRepo(db_.ext);
    auto manager = ::tools::remote::manager_client::NewManagerHTTPClient(
        gw::TestHTTP(), gw::TestGatewayClient(gateway_, gw::TestHTTP()), "dashboard", "s3cret", gw::FastOptions());
    service_ = NewProjectService(db_.inj, repository::db::NewProjectRepository(db_.ext), manager,
                                 repository::db::NewLayerRepository(db_.ext, log_.logger), rights_, log_.logger);
  }
  // The project's layers as "name:order" in order of order.
  std::string orders(int project) {
    // Gives for instance "C:0,A:1,B:2". The name as second sort key keeps the text stable should
    // two layers share an order.
    return db_.text(
        "SELECT string_agg(name || ':' || \"order\", ',' ORDER BY \"order\", name) FROM layer WHERE project_id = " +
        std::to_string(project));
  }
  // Everything of the layers but order and update time.
  std::string children() {
    // Items are compared by id, layer and payload, the other three tables by row count alone. The
    // coalesce matters because string_agg over no rows is NULL, and one NULL would turn the whole
    // joined text into NULL.
    return db_.text(
        "SELECT (SELECT coalesce(string_agg(id || '/' || layer_id || '/' || payload::text, ';' ORDER BY id), '') FROM "
        "settings_item) || '|' || (SELECT count(*) FROM settings_binding) || '|' || (SELECT count(*) FROM "
        "settings_display_binding) || '|' || (SELECT count(*) FROM settings_item_column)");
  }

  repository::db::testing::RepoDb db_;
  DroppingManager manager_;
  gw::FakeGateway gateway_;
  gw::MemoryLog log_;
  std::shared_ptr<ar::AccessRightsRepo> rights_;
  std::shared_ptr<Service> service_;
};

// Follows one project through its life: created with one user, one group and an owner, refused
// under the same name, read back, then deleted along with its rights rows.
TEST_F(Projects, CreateGetDeleteWithRightsRows) {
  models::Project p;
  p.name = "Plan";
  p.owner_id = 5;
  ASSERT_TRUE(service_->Create(db_.uc, p, {{.user_id = 7, .access_right = 2}}, {{.group_id = 3, .access_right = 1}}));
  // The id comes back through the reference passed to Create.
  ASSERT_GT(p.id, 0u);

  models::Project again;
  again.name = "Plan";
  auto taken = service_->Create(db_.uc, again, {}, {});
  ASSERT_FALSE(taken);
  // Looks for the service error within the returned one; the null check keeps the next lines from
  // dereferencing nothing.
  const auto* se = repository::db::testing::service_error(taken.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->HttpCode, 400);
  EXPECT_EQ(se->Message, "already exists");
  // Names are compared with case, so "plan" is accepted beside "Plan". This project has no owner
  // or rights and later shows that Delete spares its neighbours.
  models::Project lower;
  lower.name = "plan";
  EXPECT_TRUE(service_->Create(db_.uc, lower, {}, {}));

  auto got = service_->Get(db_.uc, p.id);
  ASSERT_TRUE(got) << got.error().what();
  // All three lists must be present, even the layers, which are empty for a new project.
  ASSERT_TRUE(got->users && got->groups && got->layers);
  ASSERT_EQ(got->users->size(), 1u);
  EXPECT_EQ(got->users->front().user_id, 7u);
  EXPECT_EQ(got->users->front().access_right, 2);
  ASSERT_EQ(got->groups->size(), 1u);
  EXPECT_EQ(got->groups->front().group_id, 3u);
  EXPECT_TRUE(got->layers->empty());

  ASSERT_TRUE(service_->Delete(db_.uc, {}));
  // The unknown id 999 does not make the delete fail, and 453 onwards shows that the known project
  // is gone.
  ASSERT_TRUE(service_->Delete(db_.uc, {p.id, 999}));
  repository::db::testing::expect_not_found(service_->Get(db_.uc, p.id).error(), "deleted");
  const auto id = std::to_string(p.id);
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM users_rights WHERE entity_id = " + id), 0);
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM groups_rights WHERE entity_id = " + id), 0);
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM owners WHERE entity_id = " + id), 0);
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM project WHERE id = " + std::to_string(lower.id)), 1);
}

// Every case starts from the order the one before it left, so the rows of the table depend on
// their sequence.
TEST_F(Projects, ReorderLayersMovesOnlyTheOrder) {
  // Layer 99 belongs to project 2, so naming it while reordering project 1 must move nothing
  // there. Items, a binding and an item column are added so that a reorder touching them would
  // show.
  db_.exec(R"sql(
    INSERT INTO project (id, name) VALUES (1, 'P'), (2, 'Q');
    INSERT INTO layer (id, project_id, name, "order") VALUES (11, 1, 'A', 0), (12, 1, 'B', 1), (13, 1, 'C', 2),
      (99, 2, 'X', 0);
    INSERT INTO settings_item (id, layer_id, type, uid, payload) VALUES
      (1, 11, 'table', 'a', '{"dataOption":{"dataset_id":3}}'), (2, 13, 'filter', 'b', '{"id":4}');
    INSERT INTO settings_binding (settings_item_id, bind_settings_item_id, dataset_id, column_id) VALUES (1, 2, 3, 7);
    INSERT INTO settings_item_column (settings_item_id, dataset_id, column_id) VALUES (1, 3, 7);
  )sql");
  // Taken once before the cases and compared after the last, so it covers all the reorders
  // together.
  const std::string before = children();
  // Starting from A, B, C, the first case gives C, A, B. The empty list keeps that, and [B] then
  // lifts B to the front while C and A keep their relative order: B:0, C:1, A:2.
  struct {
    const char* name;
    std::optional<std::vector<std::uint64_t>> ids;
    const char* want;
  } cases[] = {
      {"[C, A]", std::vector<std::uint64_t>{13, 11}, "C:0,A:1,B:2"},
      {"[C, C, 99, A]", std::vector<std::uint64_t>{13, 13, 99, 11}, "C:0,A:1,B:2"},
      {"[] keeps the current order", std::vector<std::uint64_t>{}, "C:0,A:1,B:2"},
      {"[B]", std::vector<std::uint64_t>{12}, "B:0,C:1,A:2"},
      {"absent changes nothing", std::nullopt, "B:0,C:1,A:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = service_->ReorderLayers(db_.uc, 1, c.ids);
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(orders(1), c.want);
    ASSERT_TRUE(got->layers);
    std::string answered;
    // Builds the returned list in the same form as the stored one, so that an answer with old
    // order numbers would fail too.
    for (const auto& l : *got->layers)
      answered += (answered.empty() ? "" : ",") + l.name + ":" + std::to_string(l.order);
    EXPECT_EQ(answered, c.want);
    // Reordering reads no rights rows, so users stays absent rather than empty.
    EXPECT_FALSE(got->users.has_value());
  }
  EXPECT_EQ(orders(2), "X:0");
  EXPECT_EQ(children(), before);
  // The missing project is reported even though there is nothing to reorder.
  repository::db::testing::expect_not_found(service_->ReorderLayers(db_.uc, 404, std::vector<std::uint64_t>{}).error(),
                                            "missing project");
}

// The manager answers 500 throughout, so both loads must return an error, leave their targets
// empty and write a log line.
TEST_F(Projects, OwnerLoadsFailWithTheirLogLines) {
  models::ProjectWithRights p;
  p.owner_id = 5;
  // The first call only builds the callable; the second pair of parentheses runs it.
  auto st = service_->LoadOwner(db_.uc, &p)(db_.uc);
  EXPECT_FALSE(st);
  EXPECT_FALSE(p.owner.has_value());
  Owners owners;
  std::vector<models::ProjectWithRights> page{p};
  EXPECT_FALSE(service_->LoadOwners(db_.uc, &owners, &page)(db_.uc));
  EXPECT_TRUE(owners.empty());
  EXPECT_NE(log_.text().find("project_service service LoadOwner GetUser failed: "), std::string::npos);
  EXPECT_NE(log_.text().find("project_service service LoadOwners LoadUsers failed: "), std::string::npos);
  // Without an owner id the manager is never asked, so this succeeds even though the manager is
  // failing.
  models::ProjectWithRights without;
  EXPECT_TRUE(service_->LoadOwner(db_.uc, &without)(db_.uc));
}

}  // namespace
}  // namespace dashboard::internal::services::project_service
