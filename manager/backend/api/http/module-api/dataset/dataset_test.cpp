// The module API's dataset routes behind the real authentication chain and the real access services over
// a fresh metadata database; the query service is a recording stand-in (the data route's own steps are
// shown here, the queries themselves by the running manager's tests).
#include "manager/backend/api/http/module-api/dataset/dataset.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "manager/backend/api/http/module-api/check-access/manager_stack.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::api::http::module_api::dataset {
namespace {

using ::manager::api::http::testing::kModuleSecret;
using ::manager::api::http::testing::ManagerStack;
using Json = nlohmann::json;
namespace ar = ::manager::internal::repository::access_rights_repo;
namespace ars = ::manager::internal::services::access_rights_service;
namespace dsq = ::manager::internal::services::dataset_service;
namespace dsr = ::manager::internal::repository::dataset_repo;
namespace se = ::tools::server_errors;

// Answers one result per option with a dataset (key, else position), the option on dataset 99 failing;
// keeps the snapshot and the scheme it was called with.
class RecordingQueries final : public dsq::Interface {
 public:
  // Held while QueryBuild writes caller and scheme. The tests read both without it, after the
  // reply has come back.
  std::mutex m;
  // Like scheme, empty until QueryBuild runs, which lets a test prove that the handler stopped
  // before querying.
  std::optional<dsq::UserAccessInfo> caller;
  std::optional<dsq::AggregateScheme> scheme;
  ::tools::platform::Result<std::vector<std::string>> AggregateFuncsImplemented(const dsq::UserContext&,
                                                                                std::uint64_t) override {
    // The handler calls only QueryBuild, so this method and CollectMetadata just return empty
    // values to complete the interface.
    return std::vector<std::string>{};
  }
  ::tools::platform::Result<::manager::internal::models::DatasetMetadata> CollectMetadata(
      const ::tools::platform::Ctx&, const dsq::UserAccessInfo&, const ::manager::internal::models::Dataset&) override {
    return ::manager::internal::models::DatasetMetadata{};
  }
  // Keeps copies of its input, then builds the results from the options alone, without a database.
  dsq::Results QueryBuild(const dsq::UserContext& uc, const dsq::AggregateScheme& s, const dsq::Scope&) override {
    std::lock_guard l(m);
    if (const auto* info = uc.CurrentUserInfo()) caller = *info;
    scheme = s;
    dsq::Results out;
    for (std::size_t i = 0; i < s.data_options.size(); ++i) {
      const auto& o = s.data_options[i];
      // Gives no result for an option without a dataset, yet the option still counts towards the
      // positions of those after it.
      if (o.dataset_id == 0) continue;
      dsq::ReturnScheme r;
      // The failing result carries neither rows nor total, so its JSON must consist of the error
      // alone.
      if (o.dataset_id == 99) {
        r.error = se::Forbidden("not enough access rights").error();
      } else {
        r.rows.push_back({{"col_1", std::string("north")}});
        r.total = 1;
      }
      // An option without a key is named by its zero-based position: the third one lands under
      // "2".
      out[o.key ? *o.key : std::to_string(i)] = std::move(r);
    }
    return out;
  }
};

// Serves the handler's routes with one reader, one super user and three datasets, on which the
// reader holds a single right. The tests' expected levels all follow from this setup.
class ModuleDatasets : public ::testing::Test {
 protected:
  // The order matters: the repository and the queries come before the handler that uses them, the
  // handler before its routes are bound, and root_ before the first dataset() call, which records
  // it as owner.
  ModuleDatasets() {
    rights_repo_ = ar::NewAccRightsRepo(s_.extractor);
    queries_ = std::make_shared<RecordingQueries>();
    handler_ = std::make_unique<Handler>(dsr::NewDatasetRepo(s_.extractor), s_.rest,
                                         ars::NewAccessRightsService(rights_repo_, s_.extractor), s_.access_control,
                                         queries_, std::make_shared<::tools::logging::Logger>());
    testing::ResourceHandlers h;
    h.add(bind(*handler_, module_dataset_routes()));
    s_.serve(std::move(h));
    reader_role_ = s_.role("reader", {{"manager", {4}}});
    ann_ = s_.user("ann", reader_role_);
    root_ = s_.user("root", std::nullopt, true);
    // Creation dates rise from one dataset to the next, and the list tests expect the reverse
    // order, newest first: other, newer, older.
    older_ = dataset("older", "2024-01-01");
    newer_ = dataset("newer", "2024-02-01");
    other_ = dataset("other", "2024-03-01");
    // The reader's only grant. It makes ann's level 1 on older and leaves 0 on the other two.
    auto st = rights_repo_->CreateUsers(::tools::testing::test_ctx(), ar::kEntityDataset, older_,
                                        {{.UserId = ann_, .AccessRight = ar::kAccessRead}});
    EXPECT_TRUE(st) << st.error().what();
  }

  // A dataset owned by the super user.
  std::uint64_t dataset(const std::string& name, const std::string& created) {
    // Written in plain SQL so that the test sets create_date itself. The row must exist first, as
    // its new id is what the ownership is recorded for.
    auto id = s_.id_of(
        "INSERT INTO dataset (name, state, dataset_type, create_date, update_date) VALUES (?, 1, 'local', "
        "?::timestamptz,"
        " now())",
        {name, created});
    auto st = rights_repo_->CreateOwner(::tools::testing::test_ctx(), ar::kEntityDataset, id, root_);
    EXPECT_TRUE(st) << st.error().what();
    return id;
  }

  ::tools::http_client::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                                      bool module = true) {
    ::tools::http_client::Headers h;
    // With module set to false, the request goes out without the two headers, as from an
    // unauthenticated caller.
    if (module) {
      h.set("Module-Name", "dashboard");
      h.set("Module-Token", kModuleSecret);
    }
    return s_.call(method, path, "", body, h);
  }
  // With exceptions switched off, a body that isn't JSON gives a discarded value instead of
  // throwing from the parser.
  static Json json_of(const ::tools::http_client::Response& r) { return Json::parse(r.body, nullptr, false); }
  // Joins name and level into strings such as "older:1", so that one comparison checks the order,
  // the datasets and the rights together.
  std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& d : list)
      out.push_back(d["name"].get<std::string>() + ":" + std::to_string(d["access_right"].get<int>()));
    return out;
  }

  ManagerStack s_;
  std::shared_ptr<ar::Repository> rights_repo_;
  std::shared_ptr<RecordingQueries> queries_;
  std::unique_ptr<Handler> handler_;
  std::uint64_t reader_role_ = 0, ann_ = 0, root_ = 0, older_ = 0, newer_ = 0, other_ = 0;
};

// The bodies name the super user, so a refusal can't come from missing rights. Each route is tried
// without headers and with a wrong token, and both must give 401.
TEST_F(ModuleDatasets, EveryRouteNeedsTheModuleToken) {
  const std::string d = std::to_string(older_);
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/module/v1/dataset", ""},
           {"GET", "/api/module/v1/dataset/" + d, ""},
           {"GET", "/api/module/v1/dataset/" + d + "/access", R"({"user_id":)" + std::to_string(root_) + "}"},
           {"POST", "/api/module/v1/dataset/data", R"({"user_id":)" + std::to_string(root_) + "}"}}) {
    EXPECT_EQ(call(method, path, body, false).status, 401) << path;
    ::tools::http_client::Headers wrong{{"Module-Name", "dashboard"}, {"Module-Token", "not-the-secret"}};
    EXPECT_EQ(s_.call(method, path, "", body, wrong).status, 401) << path;
  }
}

TEST_F(ModuleDatasets, ListAndOneDataset) {
  auto r = call("GET", "/api/module/v1/dataset");
  ASSERT_EQ(r.status, 200) << r.body;
  // No user was named, so each level is 0 whoever owns the dataset.
  EXPECT_EQ(names(json_of(r)), (std::vector<std::string>{"other:0", "newer:0", "older:0"}));
  EXPECT_TRUE(json_of(r)[0]["columns"].is_null() || json_of(r)[0]["columns"].empty());

  // root is a super user and owns all three datasets, hence level 3 throughout.
  r = call("GET", "/api/module/v1/dataset?user_id=" + std::to_string(root_));
  EXPECT_EQ(names(json_of(r)), (std::vector<std::string>{"other:3", "newer:3", "older:3"}));
  // Repeating ids in the query builds the id list. newer drops out, and the reply keeps the list's
  // own order although older was asked for first.
  r = call("GET", "/api/module/v1/dataset?user_id=" + std::to_string(ann_) + "&ids=" + std::to_string(older_) +
                      "&ids=" + std::to_string(other_));
  EXPECT_EQ(names(json_of(r)), (std::vector<std::string>{"other:0", "older:1"}));

  r = call("GET", "/api/module/v1/dataset/" + std::to_string(newer_));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["name"], "newer");
  // Id 0 passes binding and fails only in the repository read, as the handler's own message shows.
  r = call("GET", "/api/module/v1/dataset/0");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r)["message"], "dataset Handler Dataset GetWithPreloads failed");
}

TEST_F(ModuleDatasets, AccessIsJudgedOnTheManagersOwnSnapshotOfTheNamedUser) {
  struct Case {
    std::string body;
    std::uint64_t dataset;
    int status;
  };
  const std::string ann = std::to_string(ann_), root = std::to_string(root_);
  // The cases separate the possible outcomes. The super user passes on 424242, which the fixture
  // never created, since only rights are checked. "{}" binds and is then refused with 403 for lack
  // of a user, while an empty body already fails to bind and gives 400.
  const std::vector<Case> cases = {
      {R"({"user_id":)" + ann + "}", older_, 200},
      {R"({"user_id":)" + ann + "}", newer_, 403},
      // the body's claims about the user count for nothing: only its id is taken
      {R"({"user_id":)" + ann + R"(,"is_super_user":true,"has_access_codes":[4,8]})", newer_, 403},
      {R"({"user_id":)" + root + "}", 424242, 200},
      {R"({"is_super_user":true})", older_, 403},
      {"{}", older_, 403},
      {"", older_, 400},
  };
  for (const auto& c : cases) {
    // Names the body and dataset in a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.body + " on " + std::to_string(c.dataset));
    auto r = call("GET", "/api/module/v1/dataset/" + std::to_string(c.dataset) + "/access", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(json_of(r), Json::parse(R"({"hasAccess":true})"));
    } else if (c.status == 403) {
      EXPECT_EQ(json_of(r)["message"], "not enough access rights");
    }
  }
}

TEST_F(ModuleDatasets, DataRunsAsTheNamedUserAndNamesFailedOptions) {
  // A user_id of 0 breaks the gt=0 rule, so the reply lists the field and the query service is
  // never reached.
  auto r = call("POST", "/api/module/v1/dataset/data", R"({"user_id":0,"data_options":[]})");
  ASSERT_EQ(r.status, 400);
  EXPECT_TRUE(json_of(r)["errors"].contains("user_id")) << r.body;
  EXPECT_FALSE(queries_->scheme);

  // Four options, one of each kind: a keyed one that works, one that fails on dataset 99, one
  // without a key, and one on dataset 0 that yields no result.
  r = call("POST", "/api/module/v1/dataset/data",
           R"({"user_id":)" + std::to_string(ann_) +
               R"(,"is_super_user":true,"data_options":[)"
               R"({"key":"sales","dataset_id":)" +
               std::to_string(older_) +
               R"(},{"key":"stock","dataset_id":99},)"
               R"({"dataset_id":)" +
               std::to_string(newer_) + R"(},{"key":"none","dataset_id":0}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = json_of(r);
  // Four options give three members, because "none" got no result from the query service.
  EXPECT_EQ(body.size(), 3u) << r.body;
  EXPECT_EQ(body["sales"]["rows"][0]["col_1"], "north");
  EXPECT_EQ(body["sales"]["total"], 1);
  EXPECT_FALSE(body["sales"].contains("error"));
  // The option without a key stood third, at index 2.
  EXPECT_EQ(body["2"]["total"], 1);
  // a failed option says why instead of being an empty member
  EXPECT_EQ(body["stock"], Json::parse(R"({"error":"not enough access rights"})"));
  ASSERT_TRUE(queries_->caller);
  EXPECT_EQ(queries_->caller->user_id, ann_);
  // The body claimed is_super_user, yet the snapshot that reached the queries is ann's own.
  EXPECT_FALSE(queries_->caller->is_super_user);
  ASSERT_TRUE(queries_->scheme);
  // The handler passes on all the options, even the one on dataset 0; leaving that out was the
  // query service's doing.
  EXPECT_EQ(queries_->scheme->data_options.size(), 4u);

  // Valid JSON, but not an object.
  EXPECT_EQ(call("POST", "/api/module/v1/dataset/data", "[1]").status, 400);
}

}  // namespace
}  // namespace manager::api::http::module_api::dataset
