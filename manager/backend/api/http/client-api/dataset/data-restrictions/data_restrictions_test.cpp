/*
 * Drives the handler's nine routes over HTTP and checks both the answers and what the database
 * holds afterwards. The fixture wires the repositories, the use case and the handler into one
 * served stack, then seeds a dataset, its columns and users with different rights. Tests send
 * requests through call and save, and read the outcome back with rule_count, mode and
 * reader_rules, which go past the handler. The dataset repository sits behind a wrapper that the
 * fixture and the use case share, so a test can make one operation fail in the middle of a
 * request. googletest builds a new fixture for each test, so ids and tokens are never carried
 * over.
 */
#include "manager/backend/api/http/client-api/dataset/data-restrictions/data_restrictions.hpp"

#include <optional>

#include <fmt/format.h>

#include "manager/backend/api/http/module-api/check-access/manager_stack.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"
#include "manager/backend/internal/repository/data-restrictions-repo/data_restrictions_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/data_restrictions.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "common/backend/tools/testing/ctx.hpp"

namespace manager::api::http::client_api::dataset::data_restrictions {
namespace {

using ::manager::api::http::testing::ManagerStack;
using Json = nlohmann::json;
namespace ar = ::manager::internal::repository::access_rights_repo;
namespace ds = ::manager::internal::repository::dataset_repo;
namespace rr = ::manager::internal::repository::data_restrictions_repo;
namespace usecase = ::manager::internal::use_cases::data_restrictions_use_case;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// The dataset repository with one operation made to fail, to show a change rolls back whole.
class FailingRemoveUsers final : public ds::DataRestrictionsRepository {
 public:
  // Keeps the wrapped repository, to which every operation is forwarded unchanged except the one
  // that checks fail.
  explicit FailingRemoveUsers(std::shared_ptr<ds::DataRestrictionsRepository> real) : real_(std::move(real)) {}
  // Off by default, so seeding and ordinary steps reach the database. A test sets it just around
  // the request that should fail.
  bool fail = false;
  Result<ds::RestrictedDataset> GetRestrictionByID(const Ctx& c, std::uint64_t id) override {
    return real_->GetRestrictionByID(c, id);
  }
  Status UpdateDataAccessRestriction(const Ctx& c, ds::RestrictedDataset& d, const std::string& m) override {
    return real_->UpdateDataAccessRestriction(c, d, m);
  }
  // Forwarded even while fail is set, so additions made in the failing request are true writes
  // that the rollback has to undo.
  Status AddAssociatedRestrictionGroups(const Ctx& c, std::uint64_t d, const std::string& m,
                                        const std::vector<std::uint64_t>& i) override {
    return real_->AddAssociatedRestrictionGroups(c, d, m, i);
  }
  Status AddAssociatedRestrictionUsers(const Ctx& c, std::uint64_t d, const std::string& m,
                                       const std::vector<std::uint64_t>& i) override {
    return real_->AddAssociatedRestrictionUsers(c, d, m, i);
  }
  Status RemoveAssociatedRestrictionGroups(const Ctx& c, std::uint64_t d, const std::string& m,
                                           const std::vector<std::uint64_t>& i) override {
    return real_->RemoveAssociatedRestrictionGroups(c, d, m, i);
  }
  Status RemoveAssociatedRestrictionUsers(const Ctx& c, std::uint64_t d, const std::string& m,
                                          const std::vector<std::uint64_t>& i) override {
    // Returns before the wrapped repository is touched. The error carries only a text, and the
    // route answers it with 500.
    if (fail) return ::tools::platform::fail("the database went away");
    return real_->RemoveAssociatedRestrictionUsers(c, d, m, i);
  }
  Result<ds::MembersPage<ds::ViewDatasetRestrictionGroup>> ListDataRestrictionGroups(
      const Ctx& c, std::uint64_t d, const ds::ListRestrictionMembersParams& p) override {
    return real_->ListDataRestrictionGroups(c, d, p);
  }
  Result<ds::MembersPage<ds::ViewDatasetRestrictionUser>> ListDataRestrictionUsers(
      const Ctx& c, std::uint64_t d, const ds::ListRestrictionMembersParams& p) override {
    return real_->ListDataRestrictionUsers(c, d, p);
  }
  Result<std::int64_t> CountSelectedDataRestrictionGroups(const Ctx& c, std::uint64_t d, const std::string& m,
                                                          const std::vector<std::uint64_t>& i) override {
    return real_->CountSelectedDataRestrictionGroups(c, d, m, i);
  }
  Result<std::int64_t> CountSelectedDataRestrictionUsers(const Ctx& c, std::uint64_t d, const std::string& m,
                                                         const std::vector<std::uint64_t>& i) override {
    return real_->CountSelectedDataRestrictionUsers(c, d, m, i);
  }
  Status IterateDataRestrictionGroups(const Ctx& c, std::uint64_t d, const std::string& m,
                                      const ds::SelectionCallback& f) override {
    return real_->IterateDataRestrictionGroups(c, d, m, f);
  }
  Status IterateDataRestrictionUsers(const Ctx& c, std::uint64_t d, const std::string& m,
                                     const ds::SelectionCallback& f) override {
    return real_->IterateDataRestrictionUsers(c, d, m, f);
  }
  Result<bool> InRestrictionUsers(const Ctx& c, std::uint64_t d, const std::string& m, std::uint64_t u) override {
    return real_->InRestrictionUsers(c, d, m, u);
  }
  Result<bool> InRestrictionGroups(const Ctx& c, std::uint64_t d, const std::string& m,
                                   const std::vector<std::uint64_t>& g) override {
    return real_->InRestrictionGroups(c, d, m, g);
  }

 private:
  std::shared_ptr<ds::DataRestrictionsRepository> real_;
};

// body is null when the response holds no JSON, as with an empty 204.
struct Answer {
  int status = 0;
  Json body;
};

class DataRestrictions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rights_repo = ar::NewAccRightsRepo(s_.extractor);
    rights_ = rights_repo;
    // The wrapper is kept under its own type so that tests can reach fail. The same object goes to
    // the use case, which is how setting the flag affects a request.
    datasets_ = std::make_shared<FailingRemoveUsers>(ds::NewDataRestrictionsDatasetRepo(s_.extractor));
    rules_ = rr::NewDataRestrictionsRepo(s_.extractor);
    // Apart from the dataset wrapper, the use case gets the stack's ordinary parts, so rights,
    // transactions and SQL all run as written.
    auto use_case = usecase::NewUseCase(
        ::manager::internal::services::access_rights_service::NewAccessRightsService(rights_repo, s_.extractor),
        s_.role_model, datasets_, rules_, s_.injector);
    handler_ = std::make_unique<Handler>(s_.rest, use_case);
    testing::ResourceHandlers h;
    h.add(bind(*handler_, data_restrictions_routes()));
    s_.serve(std::move(h));

    // Role rights and rights on the dataset are seeded apart so that the tests can tell the two
    // refusals apart. stranger has the readers' role but gets no right on the dataset; norole gets
    // a right on the dataset but has no role.
    const auto editors = s_.role("editors", {{"manager", {8}}});
    const auto readers = s_.role("readers", {{"manager", {4}}});
    admin_ = s_.user("admin", std::nullopt, true);
    editor_ = s_.user("editor", editors);
    reader_ = s_.user("reader", readers);
    stranger_ = s_.user("stranger", readers);
    norole_ = s_.user("norole");
    dataset_ = s_.id_of("INSERT INTO dataset (name, create_date, update_date) VALUES ('sales', now(), now())");
    // A stored column, a calculated column computed on each query, and a column of another dataset.
    auto column = [&](std::uint64_t dataset, const std::string& path, std::optional<bool> save_result) {
      ::tools::db::Value calc(nullptr);
      // Three cases come from save_result: nullopt leaves calculate_id NULL, a plain stored
      // column; true makes a calculated column whose values are saved; false makes one calculated
      // on each query. Only the last of these is refused in a rule's filter.
      if (save_result)
        calc = static_cast<std::int64_t>(
            s_.id_of("INSERT INTO calculate_column (create_date, update_date, save_result) VALUES (now(), now(), ?)",
                     {*save_result}));
      // A column with an empty path is named "ratio", the name the refusal message for virtual_
      // must quote.
      const auto id = s_.id_of("INSERT INTO \"column\" (name, path, calculate_id) VALUES (?, ?, ?)",
                               {path.empty() ? "ratio" : path, path, calc});
      // This link is what makes the column part of a dataset. Without it, conditions on stored_
      // would be refused like those on foreign_.
      s_.exec("INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
              {static_cast<std::int64_t>(dataset), static_cast<std::int64_t>(id)});
      return id;
    };
    const auto other = s_.id_of("INSERT INTO dataset (name, create_date, update_date) VALUES ('other', now(), now())");
    stored_ = column(dataset_, "col_1", std::nullopt);
    saved_calc_ = column(dataset_, "col_2", true);
    virtual_ = column(dataset_, "", false);
    // Has the same path as stored_ but belongs to the other dataset, so a check that compared
    // paths instead of ids would wrongly accept it.
    foreign_ = column(other, "col_1", std::nullopt);
    // A failed ASSERT in SetUp makes googletest skip the test body, so no test runs on half-seeded
    // rights. norole gets the same dataset right as editor, 2, so its refusals can only come from
    // the missing role.
    ASSERT_TRUE(rights_repo->CreateOwner(ctx_, ar::kEntityDataset, dataset_, admin_));
    ASSERT_TRUE(rights_repo->CreateUsers(ctx_, ar::kEntityDataset, dataset_,
                                         {{.UserId = editor_, .AccessRight = 2},
                                          {.UserId = reader_, .AccessRight = 1},
                                          {.UserId = norole_, .AccessRight = 2}}));
    // Keyed by user id, because call looks up the token of whoever it sends the request as.
    tokens_[admin_] = s_.log_in(admin_, "admin");
    tokens_[editor_] = s_.log_in(editor_, "editor");
    tokens_[reader_] = s_.log_in(reader_, "reader");
    tokens_[stranger_] = s_.log_in(stranger_, "stranger");
    tokens_[norole_] = s_.log_in(norole_, "norole");
    // These groups and users only serve as members to select or to put into rules. u1_ and u2_ are
    // never logged in, so they have no token to send requests with.
    g1_ = s_.group("g1");
    g2_ = s_.group("g2");
    u1_ = s_.user("u1");
    u2_ = s_.user("u2");
  }

  // path is what follows data-restrictions, so "" reaches the PATCH route and "/allow-all/rules"
  // the rule list. The dataset is always dataset_; requests for another one go through s_.call
  // directly.
  Answer call(std::uint64_t who, const std::string& method, const std::string& path, const Json& body = nullptr) {
    // A null body is sent as an empty string. Dumping it would send the text "null".
    auto r = s_.call(method, "/api/v1/dataset/" + std::to_string(dataset_) + "/data-restrictions" + path, tokens_[who],
                     body.is_null() ? "" : body.dump());
    // Parsing without exceptions gives a discarded value for an empty or non-JSON response. It is
    // turned into null so that tests can still index or print the body.
    Answer a{r.status, Json::parse(r.body, nullptr, false)};
    if (a.body.is_discarded()) a.body = nullptr;
    return a;
  }
  // Saves as editor. A successful save also switches the dataset to the given mode, which matters
  // to any later check of mode().
  Answer save(const Json& body, const std::string& mode = "allow-all") {
    return call(editor_, "PUT", "/" + mode + "/rules", body);
  }
  // Counts the rules of every dataset and mode straight from the table, so a refused save that
  // still wrote a row would show up.
  std::int64_t rule_count() {
    return *s_.conn->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM data_restriction_rule")
                ->get<std::int64_t>("n");
  }
  // Reads the column itself, as none of the routes answers with the dataset's current mode.
  std::string mode() {
    return *s_.conn
                ->query_row(::tools::testing::test_ctx(),
                            "SELECT data_access_restriction AS m FROM dataset WHERE id = ?",
                            {static_cast<std::int64_t>(dataset_)})
                ->get<std::string>("m");
  }
  // The rule names a reader gets: own rule first, else the groups' rules (as the data query path asks).
  std::vector<std::string> reader_rules(const std::string& m, std::uint64_t user,
                                        const std::vector<std::uint64_t>& groups) {
    // Tests pass 0 as the user to get no own rules, which makes the groups decide alone.
    auto own = rules_->GetByUser(ctx_, dataset_, m, user);
    EXPECT_TRUE(own) << own.error().what();
    auto found = *own;
    // Groups are asked only when the user has no own rule, so an own rule hides the groups' rules
    // and is not joined with them.
    if (found.empty()) found = *rules_->GetByGroups(ctx_, dataset_, m, groups);
    std::vector<std::string> names;
    for (const auto& r : found) names.push_back(r.Name);
    // Sorted so that tests can compare with a fixed list whatever order the repository answers in.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first, so it is built before the repositories made from its extractor and destroyed
  // after them.
  ManagerStack s_;
  std::shared_ptr<ar::Repository> rights_;
  std::shared_ptr<FailingRemoveUsers> datasets_;
  std::shared_ptr<rr::Repository> rules_;
  std::unique_ptr<Handler> handler_;
  std::map<std::uint64_t, std::string> tokens_;
  // Filled in by SetUp; until then 0, which the routes refuse as an id.
  std::uint64_t admin_ = 0, editor_ = 0, reader_ = 0, stranger_ = 0, norole_ = 0, dataset_ = 0;
  std::uint64_t g1_ = 0, g2_ = 0, u1_ = 0, u2_ = 0;
  std::uint64_t stored_ = 0, saved_calc_ = 0, virtual_ = 0, foreign_ = 0;
  Ctx ctx_;
};

TEST_F(DataRestrictions, ReadAndEditChecksOverTheNineRoutes) {
  // The rule has to exist before the route table is built, since the GET and PUT entries carry its
  // id.
  ASSERT_EQ(save({{"name", "r"}}).status, 204);
  const auto rule = *s_.conn->query_row(::tools::testing::test_ctx(), "SELECT id FROM data_restriction_rule")
                         ->get<std::int64_t>("id");
  // edit marks the routes a reader must be refused on; ok is the status for a caller who has the
  // rights.
  struct Route {
    const char* method;
    std::string path;
    Json body;
    bool edit;
    int ok;
  };
  // Editor and admin both run every entry, so each must be repeatable and leave the rule in place.
  // PATCH keeps the current mode, PUT saves the same id under the same name, and DELETE aims at
  // allow-select, which has no rules.
  const std::vector<Route> routes = {
      {"GET", "/allow-all/rules/" + std::to_string(rule), nullptr, false, 200},
      {"GET", "/allow-all/rules", nullptr, false, 200},
      {"GET", "/allow-all/rules-groups", nullptr, false, 200},
      {"GET", "/allow-all/rules-users", nullptr, false, 200},
      {"GET", "/allow-all/groups", nullptr, false, 200},
      {"GET", "/allow-all/users", nullptr, false, 200},
      {"PATCH", "", Json{{"data_access_restriction", "allow-all"}}, true, 204},
      {"PUT", "/allow-all/rules", Json{{"id", rule}, {"name", "r"}}, true, 204},
      {"DELETE", "/allow-select/rules", nullptr, true, 204},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    EXPECT_EQ(call(editor_, r.method, r.path, r.body).status, r.ok);
    EXPECT_EQ(call(admin_, r.method, r.path, r.body).status, r.ok);
    auto reader = call(reader_, r.method, r.path, r.body);
    // A reader passes the six reads and is refused on the three edits.
    EXPECT_EQ(reader.status, r.edit ? 403 : r.ok);
    if (r.edit) {
      EXPECT_EQ(reader.body["message"], "not enough access rights");
    }
    auto stranger = call(stranger_, r.method, r.path, r.body);
    // The readers' role alone opens nothing: without a right on this dataset even the reads are
    // refused.
    EXPECT_EQ(stranger.status, 403);
    EXPECT_EQ(stranger.body["message"], "not enough access rights");
    auto norole = call(norole_, r.method, r.path, r.body);
    // Same status as for the stranger but another message, since here the role fails and not the
    // right on the dataset.
    EXPECT_EQ(norole.status, 403);
    EXPECT_EQ(norole.body["message"], "not enough role rights");
  }
  // The answer shapes: the bare rule with its members; lists as rows and total.
  auto got = call(reader_, "GET", "/allow-all/rules/" + std::to_string(rule));
  // Read as reader, whose right is enough to see a rule with its filter and members.
  EXPECT_EQ(got.body["name"], "r");
  EXPECT_TRUE(got.body["filter_rule"].is_array());
  EXPECT_TRUE(got.body["groups"].is_array());
  // Still one rule: the repeated PUT made no second one, and the DELETE under another mode did not
  // take it.
  EXPECT_EQ(call(reader_, "GET", "/allow-all/rules").body["total"], 1);
  // A rule of another dataset is not found through this one.
  const auto other = s_.id_of("INSERT INTO dataset (name, create_date, update_date) VALUES ('other', now(), now())");
  // The admin asks because a super user passes the rights check on a dataset that has no rights
  // rows, so the 404 must come from the rule lookup.
  auto elsewhere = s_.call(
      "GET", "/api/v1/dataset/" + std::to_string(other) + "/data-restrictions/allow-all/rules/" + std::to_string(rule),
      tokens_[admin_]);
  EXPECT_EQ(elsewhere.status, 404);
  // A dataset that does not exist: a super user learns so; others meet the missing owner row.
  auto missing = s_.call("GET", "/api/v1/dataset/999999/data-restrictions/allow-all/rules", tokens_[admin_]);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json::parse(missing.body)["message"], "dataset not found");
  auto hidden = s_.call("GET", "/api/v1/dataset/999999/data-restrictions/allow-all/rules", tokens_[editor_]);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(Json::parse(hidden.body)["message"], "owner rights not found");
  // Binding: an unknown mode, a zero id, limits and order direction.
  struct Bad {
    std::string path;
    const char* key;
  };
  // Each entry breaks one rule, with limits just outside the range of 1 to 250. The expected key
  // is the name used in the request, such as order_direction, not the name of the bound field.
  for (const auto& b : std::vector<Bad>{{"/deny-all/rules", "restriction"},
                                        {"/allow-all/rules?limit=0", "limit"},
                                        {"/allow-all/rules?limit=251", "limit"},
                                        {"/allow-all/rules?order_direction=UP", "order_direction"}}) {
    auto a = call(editor_, "GET", b.path);
    EXPECT_EQ(a.status, 400) << b.path;
    EXPECT_TRUE(a.body["errors"].contains(b.key)) << b.path << ": " << a.body.dump();
  }
  // Shows that the refusal of UP above concerns the value and not the parameter.
  EXPECT_EQ(call(editor_, "GET", "/allow-all/rules?order_direction=DESC").status, 200);
  EXPECT_EQ(s_.call("GET", "/api/v1/dataset/0/data-restrictions/allow-all/rules", tokens_[editor_]).status, 400);
}

TEST_F(DataRestrictions, PatchKeepsEveryModesStateAndCleansRules) {
  const auto reader_group = s_.group("readers-group", {reader_});
  // allow-select: two groups and a user selected, a rule over one group.
  ASSERT_EQ(
      call(
          editor_, "PATCH", "",
          {{"data_access_restriction", "allow-select"}, {"add_groups", {g1_, g2_, reader_group}}, {"add_users", {u1_}}})
          .status,
      204);
  // Both groups and the user were selected just before, which allow-select demands of a rule's
  // members. g2_ is selected but left out of the rule, so the two counts differ further down.
  ASSERT_EQ(save({{"name", "sel"}, {"groups", {g1_, reader_group}}, {"users", {u1_}}}, "allow-select").status, 204);
  // The reader is not named in the rule, so "sel" can only be found through the group.
  EXPECT_EQ(reader_rules("allow-select", reader_, {reader_group}), std::vector<std::string>{"sel"});
  // restrict-select: a rule with g2, then selecting g2 there takes it out of that rule in the same step.
  ASSERT_EQ(save({{"name", "rs"}, {"groups", {g2_}}, {"users", {u2_}}}, "restrict-select").status, 204);
  // No PATCH asked for this mode: saving a rule under restrict-select switched the dataset to it.
  EXPECT_EQ(mode(), "restrict-select");
  ASSERT_EQ(call(editor_, "PATCH", "", {{"data_access_restriction", "restrict-select"}, {"add_groups", {g2_}}}).status,
            204);
  // User 0 leaves only the group lookup. g2_ finds nothing any more, as a selected member of
  // restrict-select may not be in that mode's rules.
  EXPECT_TRUE(reader_rules("restrict-select", 0, {g2_}).empty());
  // The rule itself remains and still applies to u2_, who was not selected.
  EXPECT_EQ(reader_rules("restrict-select", u2_, {}), std::vector<std::string>{"rs"});

  // Back to allow-select: its selections and rules are all still there.
  ASSERT_EQ(call(editor_, "PATCH", "", {{"data_access_restriction", "allow-select"}}).status, 204);
  EXPECT_EQ(mode(), "allow-select");
  auto groups = call(editor_, "GET", "/allow-select/groups");
  // The three groups selected at the start. The single group of restrict-select, counted below,
  // shows that each mode keeps a selection of its own.
  EXPECT_EQ(groups.body["total"], 3);
  EXPECT_EQ(call(editor_, "GET", "/allow-select/users").body["total"], 1);
  EXPECT_EQ(call(editor_, "GET", "/restrict-select/groups").body["total"], 1);
  // Counts the groups in the rule, g1_ and the readers' group, not the three selected in the mode.
  EXPECT_EQ(call(editor_, "GET", "/allow-select/rules").body["rows"][0]["groups_count"], 2);
  // Removing a group from the allow-select selection takes it out of that mode's rules too.
  ASSERT_EQ(
      call(editor_, "PATCH", "",
           {{"data_access_restriction", "allow-select"}, {"remove_groups", {reader_group}}, {"remove_users", {u1_}}})
          .status,
      204);
  EXPECT_TRUE(reader_rules("allow-select", reader_, {reader_group}).empty());
  EXPECT_TRUE(reader_rules("allow-select", u1_, {}).empty());
  // Only the removed members left the rule; it lives on for g1_.
  EXPECT_EQ(reader_rules("allow-select", 0, {g1_}), std::vector<std::string>{"sel"});

  // A failure part-way rolls the whole change back: mode and selections stay.
  datasets_->fail = true;
  // remove_users is there to reach the failing operation. The new mode and the added group give
  // the rollback something to undo.
  auto failed =
      call(editor_, "PATCH", "",
           {{"data_access_restriction", "allow-all"}, {"add_groups", {reader_group}}, {"remove_users", {u2_}}});
  // Switched off again at once, so that nothing after this request can hit the failure.
  datasets_->fail = false;
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(mode(), "allow-select");
  // This list shows selected groups only, so it would count 1 had the added group survived.
  EXPECT_EQ(call(editor_, "GET", "/allow-all/groups").body["total"], 0);

  // Bad input: a zero member id, a missing mode.
  EXPECT_EQ(call(editor_, "PATCH", "", {{"data_access_restriction", "allow-all"}, {"add_groups", {0}}}).status, 400);
  EXPECT_EQ(call(editor_, "PATCH", "", {{"add_groups", {g1_}}}).status, 400);
}

TEST_F(DataRestrictions, SaveRuleRefusalsStoreNothing) {
  // Gives each select mode its own members: g1_ and u1_ for allow-select, g2_ and u2_ for
  // restrict-select. The cases below break these selections one at a time.
  ASSERT_EQ(call(editor_, "PATCH", "",
                 {{"data_access_restriction", "allow-select"}, {"add_groups", {g1_}}, {"add_users", {u1_}}})
                .status,
            204);
  ASSERT_EQ(call(editor_, "PATCH", "",
                 {{"data_access_restriction", "restrict-select"}, {"add_groups", {g2_}}, {"add_users", {u2_}}})
                .status,
            204);
  // Returns to a mode that none of the select cases uses, so a refused save that still switched
  // the mode would be noticed.
  ASSERT_EQ(call(editor_, "PATCH", "", {{"data_access_restriction", "allow-all"}}).status, 204);
  // Occupies the name "taken" and the members g1_ and u1_ within allow-all, for the duplicate
  // cases.
  ASSERT_EQ(save({{"name", "taken"}, {"groups", {g1_}}, {"users", {u1_}}}).status, 204);
  const auto before = rule_count();

  // An empty error means that the "error" field is not compared for that case.
  struct Case {
    const char* name;
    std::string mode;
    Json body;
    std::string message;
    std::string error;
  };
  // Where a body mixes good and bad parts, the good part shows that the bad one alone is enough.
  // In the second case g1_ is selected and passes, so the refusal is about u2_. In the calculated
  // column case the first condition is valid, and the one on virtual_ still refuses the rule.
  const std::vector<Case> cases = {
      {"allow-select group not selected",
       "allow-select",
       {{"name", "x"}, {"groups", {g2_}}},
       "all groups should be in data access restriction allow-select groups",
       "unable to set provided members"},
      {"allow-select user not selected",
       "allow-select",
       {{"name", "x"}, {"groups", {g1_}}, {"users", {u2_}}},
       "all users should be in data access restriction allow-select users",
       "unable to set provided members"},
      {"restrict-select group selected",
       "restrict-select",
       {{"name", "x"}, {"groups", {g2_}}},
       "all groups must be different from data access restriction restrict-select groups",
       "unable to set provided members"},
      {"restrict-select user selected",
       "restrict-select",
       {{"name", "x"}, {"users", {u2_}}},
       "all users must be different from data access restriction restrict-select users",
       "unable to set provided members"},
      {"members of another rule",
       "allow-all",
       {{"name", "x"}, {"groups", {g1_, g2_}}, {"users", {u1_}}},
       "groups or users already used in other rule",
       ""},
      {"duplicate name", "allow-all", {{"name", "taken"}}, "duplicate name", ""},
      {"restrict-all",
       "restrict-all",
       {{"name", "x"}},
       "restrict-any does not support saving rules",
       "saving rules for this data access restriction type not supported"},
      {"a member that does not exist",
       "allow-all",
       {{"name", "x"}, {"groups", {999999}}},
       "groups or users not found",
       ""},
      // A condition no row could meet as stored would take every row from the rule's members.
      {"a condition on a calculated column computed per query",
       "allow-all",
       {{"name", "x"},
        {"users", {u2_}},
        {"filters",
         {{{"logical", "OR"}, {"column_id", stored_}, {"action", "EQ"}, {"value", "a"}},
          {{"column_id", virtual_}, {"action", "EQ"}, {"value", 1}}}}},
       fmt::format(R"(restriction rule cannot filter on column "ratio" ({}): its values are calculated on each )"
                   "query, not stored",
                   virtual_),
       ""},
      {"a condition on a column of another dataset",
       "allow-all",
       {{"name", "x"}, {"filters", {{{"column_id", foreign_}, {"action", "EQ"}, {"value", 1}}}}},
       fmt::format("column {} is not a column of the dataset", foreign_),
       ""},
      {"a condition without a column",
       "allow-all",
       {{"name", "x"}, {"filters", {{{"action", "EQ"}, {"value", 1}}}}},
       "restriction rule condition names no column",
       ""},
  };
  for (const auto& k : cases) {
    auto a = save(k.body, k.mode);
    EXPECT_EQ(a.status, 400) << k.name << ": " << a.body.dump();
    EXPECT_EQ(a.body["message"], k.message) << k.name;
    if (!k.error.empty()) {
      EXPECT_EQ(a.body["error"], k.error) << k.name;
    }
    // The status alone would not show a write made before the refusal, so the rule count and the
    // mode are checked after every case.
    EXPECT_EQ(rule_count(), before) << k.name;
    EXPECT_EQ(mode(), "allow-all") << k.name;
  }
  auto dup = save({{"name", "x"}, {"groups", {g1_, g2_}}, {"users", {u1_}}});
  // g2_ was sent too but is missing here, because no other rule of the mode holds it: only the
  // clashing ids are reported.
  EXPECT_EQ(dup.body["errors"], (Json{{"duplicate_user_ids", {u1_}}, {"duplicate_group_ids", {g1_}}}));
  // the name's validation error, without the database's text about its unique key
  auto taken = save({{"name", "taken"}});
  EXPECT_EQ(taken.body["errors"]["name"]["key"], "exists");
  EXPECT_FALSE(taken.body.contains("error")) << taken.body.dump();

  // The same member in a rule of another mode is accepted, and the save switches the dataset's mode.
  ASSERT_EQ(save({{"name", "taken"}, {"groups", {g1_}}, {"users", {u1_}}}, "allow-select").status, 204);
  // The name "taken" was accepted a second time as well, so names need to be unique only within a
  // mode. g1_ and u1_ pass the allow-select check because they were selected at the start.
  EXPECT_EQ(mode(), "allow-select");
  // An existing rule saved again with its own members is accepted; its id from another mode is not found.
  const auto id = *s_.conn
                       ->query_row(::tools::testing::test_ctx(),
                                   "SELECT id FROM data_restriction_rule WHERE data_access_restriction = 'allow-all'")
                       ->get<std::int64_t>("id");
  // Sends g1_ twice to show that a repeated member is stored once. The filter takes both spellings
  // of the action, "=" and "EQ", and accepts saved_calc_, whose values are stored although they
  // are calculated.
  auto again = save({{"id", id},
                     {"name", "renamed"},
                     {"groups", {g1_, g1_}},
                     {"users", {u1_}},
                     {"filters",
                      {{{"logical", "OR"}, {"column_id", stored_}, {"action", "="}, {"value", 5}},
                       {{"column_id", saved_calc_}, {"action", "EQ"}, {"value", 2}}}}});
  ASSERT_EQ(again.status, 204) << again.body.dump();
  auto read = call(editor_, "GET", "/allow-all/rules/" + std::to_string(id));
  EXPECT_EQ(read.body["name"], "renamed");
  // The value comes back as the number 5, not as text.
  EXPECT_EQ(read.body["filter_rule"][0]["value"], 5);
  EXPECT_EQ(read.body["groups"].size(), 1u);
  // The id belongs to allow-all, so saving it under allow-select cannot move the rule there.
  EXPECT_EQ(save({{"id", id}, {"name", "moved"}}, "allow-select").status, 404);
  // An unknown id is an error; it does not fall back to making a new rule.
  EXPECT_EQ(save({{"id", 999999}, {"name", "ghost"}}).status, 404);
  EXPECT_EQ(save({{"name", ""}}).status, 400);
  // The string passes binding, where filters may have any shape, and is refused when SaveRule
  // converts it.
  EXPECT_EQ(save({{"name", "f"}, {"filters", "not a list"}}).status, 400);
  // The refused saves above left the renamed rule and its member as they were.
  EXPECT_EQ(reader_rules("allow-all", u1_, {}), std::vector<std::string>{"renamed"});
}

TEST_F(DataRestrictions, DeleteRulesWithAndWithoutIds) {
  // Two rules in one mode and one in another, so that deleting by mode and deleting by id give
  // different counts.
  ASSERT_EQ(save({{"name", "a1"}, {"groups", {g1_}}}).status, 204);
  ASSERT_EQ(save({{"name", "a2"}, {"groups", {g2_}}}).status, 204);
  ASSERT_EQ(save({{"name", "s1"}}, "restrict-select").status, 204);
  auto ids = s_.conn->query(::tools::testing::test_ctx(), "SELECT id, name FROM data_restriction_rule ORDER BY name");
  std::map<std::string, std::int64_t> id;
  // The table gives out the ids, so the rules are looked up by name from here on.
  for (const auto& r : ids->rows) id[*r.get<std::string>("name")] = *r.get<std::int64_t>("id");
  // With ids: those rules of this dataset, whatever the path's mode; unknown ids are ignored.
  EXPECT_EQ(call(editor_, "DELETE", "/allow-all/rules?ids=" + std::to_string(id["s1"]) + "&ids=999999").status, 204);
  // Three rules less s1 leaves a1 and a2, although s1 belongs to restrict-select and the path said
  // allow-all.
  EXPECT_EQ(rule_count(), 2);
  // 0 breaks the rule for each id, whereas an id that merely does not exist is accepted and
  // ignored.
  EXPECT_EQ(call(editor_, "DELETE", "/allow-all/rules?ids=0").status, 400);
  // Without: every rule of the path's mode.
  ASSERT_EQ(save({{"name", "s2"}}, "restrict-select").status, 204);
  // Confirms that both rules can be found before the delete, so the empty result afterwards means
  // something.
  EXPECT_EQ(reader_rules("allow-all", 0, {g1_, g2_}), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(call(editor_, "DELETE", "/allow-all/rules").status, 204);
  // What remains is s2, saved under restrict-select just before and not touched by deleting the
  // allow-all rules.
  EXPECT_EQ(rule_count(), 1);
  EXPECT_TRUE(reader_rules("allow-all", 0, {g1_, g2_}).empty());
  // Deleting a rule must take its group links along. The count covers the whole table and can be 0
  // because s2 has no groups.
  EXPECT_EQ(*s_.conn->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM data_restriction_rule_group")
                 ->get<std::int64_t>("n"),
            0);
}

TEST_F(DataRestrictions, AvailableMembersPerMode) {
  // Selects g1_ in allow-select and g2_ in restrict-select, so the three modes can be told apart
  // by the groups they offer.
  ASSERT_EQ(call(editor_, "PATCH", "", {{"data_access_restriction", "allow-select"}, {"add_groups", {g1_}}}).status,
            204);
  ASSERT_EQ(call(editor_, "PATCH", "", {{"data_access_restriction", "restrict-select"}, {"add_groups", {g2_}}}).status,
            204);
  // Returns the names in the order of the answer, without sorting, so the comparisons below check
  // the route's order too.
  auto names = [&](const std::string& path) {
    std::vector<std::string> out;
    const auto answer = call(editor_, "GET", path);
    for (const auto& g : answer.body["rows"]) out.push_back(g["name"]);
    return out;
  };
  // allow-all offers both groups, allow-select only its selected g1_, and restrict-select every
  // group but its selected g2_. The last two give the same list for opposite reasons.
  EXPECT_EQ(names("/allow-all/rules-groups"), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(names("/allow-select/rules-groups"), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(names("/restrict-select/rules-groups"), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(names("/allow-all/rules-groups?exclude_ids=" + std::to_string(g1_)), (std::vector<std::string>{"g2"}));
  // restrict-all is a valid mode for the binding, so this refusal comes from the use case: that
  // mode takes no rules and has no members to offer.
  auto refused = call(editor_, "GET", "/restrict-all/rules-groups");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["message"], "requested DataAccessRestriction parameter not supported");
  // The capital letter shows that the search ignores case, and the row count that it leaves out
  // the other users.
  auto users = call(editor_, "GET", "/allow-all/rules-users?search=U1");
  ASSERT_EQ(users.status, 200);
  ASSERT_EQ(users.body["rows"].size(), 1u);
  EXPECT_EQ(users.body["rows"][0]["username"], "u1");
  // Without the flag only g1_ would be listed. With it g2_ is added, and the selected group comes
  // first.
  auto listed = call(editor_, "GET", "/allow-select/groups?include_not_selected=true");
  ASSERT_EQ(listed.body["total"], 2);
  EXPECT_EQ(listed.body["rows"][0]["selected"], true);
  EXPECT_EQ(listed.body["rows"][1]["selected"], false);
}

}  // namespace
}  // namespace manager::api::http::client_api::dataset::data_restrictions
