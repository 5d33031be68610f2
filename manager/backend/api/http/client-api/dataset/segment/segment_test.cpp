// The segment routes behind the real authentication chain on a migrated metadata database, and the expiry
// of temporary segments with a lifetime of a second or two.
#include "manager/backend/api/http/client-api/dataset/segment/segment.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/api/http/module-api/check-access/manager_stack.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"
#include "manager/backend/internal/repository/column-repo/column_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/repository/dataset-segment-repo/dataset_segment_repo.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"

namespace manager::api::http::client_api::dataset::segment {
namespace {

using ::manager::api::http::testing::ManagerStack;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace ar = ::manager::internal::repository::access_rights_repo;
namespace sr = ::manager::internal::repository::dataset_segment_repo;
namespace su = ::manager::internal::use_cases::dataset_segment_use_case;
using ::tools::platform::Ctx;
using ::tools::platform::Result;
using ::tools::platform::Status;

// The store, with a hook run when a search finds no temporary segment (before it answers).
class HookedRepo final : public sr::Repository {
 public:
  explicit HookedRepo(std::shared_ptr<sr::Repository> real) : real_(std::move(real)) {}
  // Runs on whichever thread makes the search, which is the worker's in these tests. It has no
  // lock, so a test must set it before the create that starts the worker.
  std::function<void()> on_none_left;
  // The methods other than the search for the closest expiry forward unchanged, so the tests still
  // work on the real store.
  Result<bool> AlreadyExists(const Ctx& c, std::uint64_t id, const std::string& n) override {
    return real_->AlreadyExists(c, id, n);
  }
  Result<std::int64_t> Count(const Ctx& c, const sr::SegmentListParams& p) override { return real_->Count(c, p); }
  Status Create(const Ctx& c, ::manager::internal::models::DatasetSegment& s) override { return real_->Create(c, s); }
  Status Delete(const Ctx& c, std::optional<std::uint64_t> d, const std::vector<std::uint64_t>& ids) override {
    return real_->Delete(c, d, ids);
  }
  Status DeleteExpiredSegments(const Ctx& c, std::int64_t l) override { return real_->DeleteExpiredSegments(c, l); }
  Result<sr::Closest> FindClosestEntityToDelete(const Ctx& c, std::int64_t l) override {
    auto r = real_->FindClosestEntityToDelete(c, l);
    // The exchange empties the hook before calling it, so it runs once even if the hook itself
    // leads to another search. The result r was fetched beforehand, so the caller is still told
    // that nothing is left although the hook may just have stored a segment; that gap is what the
    // late-segment test needs.
    if (!r && on_none_left) std::exchange(on_none_left, nullptr)();
    return r;
  }
  Result<::manager::internal::models::DatasetSegment> Get(const Ctx& c, std::uint64_t d, std::uint64_t id) override {
    return real_->Get(c, d, id);
  }
  Result<sr::ListPage> List(const Ctx& c, const sr::SegmentListParams& p, std::optional<std::int64_t> l,
                            std::optional<std::int64_t> o, bool w) override {
    return real_->List(c, p, l, o, w);
  }
  Status Update(const Ctx& c, std::uint64_t id, ::manager::internal::models::DatasetSegment& s) override {
    return real_->Update(c, id, s);
  }

 private:
  std::shared_ptr<sr::Repository> real_;
};

// An HTTP answer in two forms: body is the parsed JSON, or null when the text is not JSON, such as
// the empty answer to a delete. raw keeps the exact text for failure messages and for searches
// over the whole answer.
struct Answer {
  int status = 0;
  Json body;
  std::string raw;
};

// Sets up a served manager with two datasets, sales (region, amount) and stock (item), and four
// users who differ in what they may do. Requests go through the HTTP routes, while count() and
// exec() reach the database directly to check or prepare what the routes do not show.
class Segments : public ::testing::Test {
 protected:
  void SetUp() override {
    rights_repo_ = ar::NewAccRightsRepo(s_.extractor);
    // The use case gets the wrapper, and repo_ keeps its concrete type, so a test can set the hook
    // on the store already in use.
    repo_ = std::make_shared<HookedRepo>(sr::NewDatasetSegmentRepo(s_.extractor));
    use_case_ = make_use_case();
    handler_ = std::make_unique<Handler>(s_.rest, use_case_);
    testing::ResourceHandlers h;
    h.add(bind(*handler_, segment_routes()));
    s_.serve(std::move(h));

    // The reader and the stranger share this role; norole is created without one.
    const auto viewers = s_.role("viewers", {{"manager", {4}}});
    admin_ = s_.user("admin", std::nullopt, true);
    reader_ = s_.user("reader", viewers);
    stranger_ = s_.user("stranger", viewers);
    norole_ = s_.user("norole");
    // Tokens are kept by user id, because call() names its user by id.
    for (auto u : {std::pair{admin_, "admin"}, {reader_, "reader"}, {stranger_, "stranger"}, {norole_, "norole"}})
      tokens_[u.first] = s_.log_in(u.first, u.second);
    sales_ = dataset("sales", {"region", "amount"});
    stock_ = dataset("stock", {"item"});
    for (auto d : {sales_, stock_}) {
      ASSERT_TRUE(rights_repo_->CreateOwner(ctx_, ar::kEntityDataset, d, admin_));
      // Rights on the datasets go to the reader and norole, not to the stranger. So the stranger
      // has the role but no dataset level, norole has the level but no role, and each refusal can
      // be traced to one missing half. Only the reader, among the three ordinary users, has both.
      ASSERT_TRUE(rights_repo_->CreateUsers(
          ctx_, ar::kEntityDataset, d, {{.UserId = reader_, .AccessRight = 1}, {.UserId = norole_, .AccessRight = 1}}));
    }
  }
  void TearDown() override { use_case_.reset(); }

  // Builds a fresh use case over the same store and database, which also lets a test act out a
  // restart. The lifetime is handed over as a function, not a number, so a test can change
  // lifetime_ after SetUp and the existing use case sees the new value.
  std::shared_ptr<su::Interface> make_use_case() {
    return su::NewUseCase({.role_model = s_.role_model,
                           .rights = ::manager::internal::services::access_rights_service::NewAccessRightsService(
                               rights_repo_, s_.extractor),
                           .segments = repo_,
                           .datasets = ::manager::internal::repository::dataset_repo::NewDatasetRepo(s_.extractor),
                           .columns = ::manager::internal::repository::column_repo::NewColumnRepo(s_.extractor),
                           .injector = s_.injector,
                           .timers = &timers_,
                           .lifetime = [this] { return lifetime_.load(); },
                           .warn = [](const std::string&) {}});
  }

  // Inserts the dataset and its columns by SQL and returns the dataset's id. No rights are given
  // here; SetUp adds them afterwards.
  std::uint64_t dataset(const std::string& name, const std::vector<std::string>& columns) {
    auto id = s_.id_of("INSERT INTO dataset (name, create_date, update_date) VALUES (?, now(), now())", {name});
    for (const auto& c : columns) {
      auto col = s_.id_of(
          "INSERT INTO \"column\" (name, base_type, path, create_date, update_date) VALUES (?, 0, ?,"
          " now(), now())",
          {c, "col_" + c});
      // The link row is what makes the column belong to the dataset; without it a segment could
      // not select the column.
      s_.exec("INSERT INTO dataset_column_ref (dataset_id, column_id) VALUES (?, ?)",
              {static_cast<std::int64_t>(id), static_cast<std::int64_t>(col)});
      // The map is keyed by column name alone, so names must differ between datasets, or the later
      // id replaces the earlier one.
      columns_[c] = col;
    }
    return id;
  }
  // Sends a request as the given user, with path relative to /api/v1. A null body is sent as empty
  // text, not as the JSON word null.
  Answer call(std::uint64_t who, const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto r = s_.call(method, "/api/v1" + path, tokens_[who], body.is_null() ? "" : body.dump());
    // Parsing with exceptions off gives a discarded value for text that is not JSON. It is
    // replaced by null because looking up a key in a discarded value throws, while on null it
    // yields null and the test fails with a readable message.
    Answer a{r.status, Json::parse(r.body, nullptr, false), r.body};
    if (a.body.is_discarded()) a.body = nullptr;
    return a;
  }
  // Builds a segment path, for example on(7, "/3") gives /dataset/7/segment/3.
  static std::string on(std::uint64_t dataset, const std::string& rest = "") {
    return "/dataset/" + std::to_string(dataset) + "/segment" + rest;
  }
  // Counts rows straight from the table, so temporary segments and those of any dataset are
  // included. The argument is a whole WHERE clause or empty for all rows. A failed query gives -1,
  // which no expected count equals.
  std::int64_t count(const std::string& where) {
    auto r = s_.conn->query_row(::tools::testing::test_ctx(), "SELECT count(*) AS n FROM dataset_segment " + where);
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r->get<std::int64_t>("n") : -1;
  }
  // Polls f every 50 ms and returns as soon as it holds, so the bound costs time only on failure.
  // The steady clock keeps the bound right if the wall clock is changed.
  bool eventually(const std::function<bool()>& f, std::chrono::seconds bound = 15s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // One last look after the deadline, for a condition that became true during the final sleep.
    return f();
  }

  // Members are destroyed in reverse order, so handler_ and use_case_, which both hold the use
  // case, go before lifetime_, timers_ and s_. The use case reaches lifetime_ through a lambda on
  // this and timers_ through a raw pointer, so moving those two below it would leave them dangling
  // while a worker can still run.
  ManagerStack s_;
  ::tools::platform::TimerService timers_;
  // In seconds: 86400 is a day, long enough that temporary segments stay put in tests that do not
  // lower it. It is atomic because the worker may read it while a test writes it.
  std::atomic<std::int64_t> lifetime_{86400};
  std::shared_ptr<ar::Repository> rights_repo_;
  std::shared_ptr<HookedRepo> repo_;
  std::shared_ptr<su::Interface> use_case_;
  std::unique_ptr<Handler> handler_;
  std::map<std::uint64_t, std::string> tokens_;
  std::map<std::string, std::uint64_t> columns_;
  std::uint64_t admin_ = 0, reader_ = 0, stranger_ = 0, norole_ = 0, sales_ = 0, stock_ = 0;
  Ctx ctx_;
};

// The steps build on each other: the row counts and the id refer to what earlier steps stored or
// removed, so they cannot be reordered freely.
TEST_F(Segments, ReadersWriteSegmentsOfTheirDatasets) {
  // Without columns: every column of the dataset.
  auto made = call(reader_, "POST", on(sales_), {{"name", "north"}, {"description", "d"}, {"temporary", false}});
  ASSERT_EQ(made.status, 200) << made.raw;
  const auto& row = made.body["row"];
  EXPECT_EQ(row["dataset_id"], sales_);
  // Both columns of sales, region and amount, since the request named none.
  EXPECT_EQ(row["columns"].size(), 2u);
  EXPECT_TRUE(row["columns"][0]["calculate"].is_null());
  EXPECT_TRUE(row["columns"][0].contains("source_path"));
  EXPECT_TRUE(row["sort"].is_null());
  const auto id = row["id"].get<std::uint64_t>();

  // Columns of another dataset, repeated ones: 404 and nothing stored; a name used on another dataset: 400.
  for (const auto& cols : {Json::array({columns_["item"]}), Json::array({columns_["region"], columns_["region"]})}) {
    auto bad = call(reader_, "POST", on(sales_), {{"name", "cols"}, {"columns", cols}});
    EXPECT_EQ(bad.status, 404) << bad.raw;
    EXPECT_EQ(bad.body["message"], "columns in dataset not found");
  }
  // The name north belongs to a segment of sales and is refused on stock, so names are unique over
  // all datasets and not per dataset.
  auto taken = call(reader_, "POST", on(stock_), {{"name", "north"}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.body["title"], "Dataset segment already exist");
  EXPECT_EQ(taken.body["message"], "Choose unique name");
  EXPECT_EQ(taken.body["errors"]["name"]["key"], "exists") << taken.raw;
  EXPECT_FALSE(taken.body.contains("error")) << "the database's text is for the log: " << taken.raw;
  // Searches the whole answer text, so the constraint's name is caught under any key.
  EXPECT_EQ(taken.raw.find("uk_dataset_segment_name"), std::string::npos) << taken.raw;
  // Only north is stored; the two column errors and the taken name left no row behind.
  EXPECT_EQ(count(""), 1);

  // Rights: no level on the dataset, or no view-datasets code: 403.
  EXPECT_EQ(call(stranger_, "POST", on(sales_), {{"name", "x"}}).body["message"], "not enough access rights");
  EXPECT_EQ(call(stranger_, "GET", on(sales_, "/" + std::to_string(id))).status, 403);
  EXPECT_EQ(call(norole_, "GET", on(sales_, "/" + std::to_string(id))).status, 403);

  // An update keeps the temporary flag, writes the columns it names and answers the stored row.
  auto updated = call(reader_, "PUT", on(sales_, "/" + std::to_string(id)),
                      {{"name", "north 2"},
                       {"temporary", true},
                       {"columns", {columns_["amount"]}},
                       {"sort", {{{"column_id", columns_["amount"]}, {"direction", "DESC"}, {"agg_fn", ""}}}}});
  ASSERT_EQ(updated.status, 200) << updated.raw;
  // The request asked for true. Had the flag been taken over, the segment would have become
  // subject to expiry.
  EXPECT_EQ(updated.body["row"]["temporary"], false);
  EXPECT_EQ(updated.body["row"]["name"], "north 2");
  // The column list is replaced, not merged: region and amount before, amount alone after.
  ASSERT_EQ(updated.body["row"]["columns"].size(), 1u);
  EXPECT_EQ(updated.body["row"]["columns"][0]["name"], "amount");
  EXPECT_EQ(updated.body["row"]["sort"][0]["direction"], "DESC");
  // Fails only when a worker is running and a temporary row exists at the same time.
  EXPECT_FALSE(use_case_->ExpiryRunning() && count("WHERE \"temporary\"") > 0);

  // Through another dataset's path the segment is not found, and a delete there removes nothing.
  auto elsewhere = call(reader_, "GET", on(stock_, "/" + std::to_string(id)));
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.body["message"], "segment not found");
  // The status is 200 although nothing matched, so only the count on the next line shows that the
  // segment survived.
  EXPECT_EQ(call(reader_, "DELETE", on(stock_, "/" + std::to_string(id))).status, 200);
  EXPECT_EQ(count(""), 1);
  auto deleted = call(reader_, "DELETE", on(sales_, "/" + std::to_string(id)));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.raw, "");
  EXPECT_EQ(count(""), 0);
  // Deleting an id that does not exist succeeds too, so a client can repeat a delete.
  EXPECT_EQ(call(reader_, "DELETE", on(sales_, "/999999")).status, 200);

  // A dataset's deletion takes its segments; a column's deletion leaves the segment without it.
  ASSERT_EQ(call(reader_, "POST", on(stock_), {{"name", "items"}}).status, 200);
  // Names no columns, so it starts with region and amount; the deletion of region below then
  // leaves exactly one.
  ASSERT_EQ(call(reader_, "POST", on(sales_), {{"name", "all"}}).status, 200);
  s_.exec("DELETE FROM \"column\" WHERE id = ?", {static_cast<std::int64_t>(columns_["region"])});
  auto all = call(reader_, "GET", "/dataset/segment?search=all");
  ASSERT_EQ(all.body["rows"].size(), 1u) << all.raw;
  EXPECT_EQ(all.body["rows"][0]["columns"].size(), 1u);
  s_.exec("DELETE FROM dataset WHERE id = ?", {static_cast<std::int64_t>(stock_)});
  // The segment on stock went with its dataset, and the one named all on sales remains.
  EXPECT_EQ(count(""), 1);
}

TEST_F(Segments, PathBodyAndQueryRules) {
  // Errors are listed under the key the client used, segment_id, and not under the member's name.
  EXPECT_EQ(call(reader_, "GET", on(sales_, "/0")).body["errors"]["segment_id"]["key"], "required");
  EXPECT_EQ(call(reader_, "POST", "/dataset/0/segment", {{"name", "n"}}).body["errors"]["id"]["key"], "required");
  // An empty name and, on the next line, a missing one give the same error key.
  EXPECT_EQ(call(reader_, "POST", on(sales_), {{"name", ""}}).body["errors"]["name"]["key"], "required");
  EXPECT_EQ(call(reader_, "POST", on(sales_), Json::object()).body["errors"]["name"]["key"], "required");
  // Here a value has the wrong type, text where a list of ids is expected, which is reported by
  // the general code.
  EXPECT_EQ(call(reader_, "POST", on(sales_), {{"name", "n"}, {"columns", "x"}}).body["code"], "bad request");
  // Each value sits just outside its rule: 0 and 251 around the range 1 to 250, -1 below 0,
  // lower-case asc, a column not offered for ordering, and a word that is no boolean.
  for (const auto* q : {"limit=0", "limit=251", "offset=-1", "order_direction=asc", "order_by=id", "include_tmp=maybe"})
    EXPECT_EQ(call(reader_, "GET", std::string("/dataset/segment?") + q).status, 400) << q;
  // A share-link visitor reaches GET routes only: writing is refused before the handler.
  EXPECT_EQ(s_.call("POST", "/api/v1" + on(sales_), "", Json{{"name", "n"}}.dump()).status, 401);
}

// Names, descriptions and filter values with quotes, wildcards, backslashes and line breaks come back as
// they were sent; search takes "%", "_" and "\" literally; a NUL byte is refused.
TEST_F(Segments, HostileTextsAndTheList) {
  // None of these six contains another's special character, so each search below can match one
  // name only.
  const std::vector<std::string> names = {"it's \"q\"",  "50%",        "a_b",
                                          "back\\slash", "two\nlines", "x'); DELETE FROM segments; --"};
  for (const auto& n : names) {
    Json filters = {{{"logical", "AND"}, {"column_id", columns_["region"]}, {"action", "="}, {"value", n}}};
    auto a = call(reader_, "POST", on(sales_), {{"name", n}, {"description", n}, {"filters", filters}});
    ASSERT_EQ(a.status, 200) << a.raw;
    // Reads the segment back with a second request, so the comparison is with what was stored and
    // not with an echo of the create.
    auto got = call(reader_, "GET", on(sales_, "/" + std::to_string(a.body["row"]["id"].get<std::uint64_t>())));
    EXPECT_EQ(got.body["row"]["name"], n);
    EXPECT_EQ(got.body["row"]["description"], n);
    EXPECT_EQ(got.body["row"]["filters"][0]["value"], n);
  }
  // A seventh row, which the list leaves out unless include_tmp is set.
  ASSERT_EQ(call(reader_, "POST", on(sales_), {{"name", "tmp"}, {"temporary", true}}).status, 200);
  // Returns the names in the order of the answer, so it serves for checks of both matching and
  // ordering.
  auto names_of = [&](const std::string& query) {
    auto a = call(reader_, "GET", "/dataset/segment?" + query);
    EXPECT_EQ(a.status, 200) << query << ": " << a.raw;
    std::vector<std::string> out;
    for (const auto& r : a.body["rows"]) out.push_back(r["name"]);
    return out;
  };
  // %25 is the URL form of a percent sign, so the search text is 50%.
  EXPECT_EQ(names_of("search=50%25"), std::vector<std::string>{"50%"});
  // As a wildcard the underscore would match any character and so return every name; taken
  // literally it finds one.
  EXPECT_EQ(names_of("search=_"), std::vector<std::string>{"a_b"});
  EXPECT_EQ(names_of("search=%5C"), std::vector<std::string>{"back\\slash"});
  EXPECT_EQ(names_of("search=%0A"), std::vector<std::string>{"two\nlines"});
  // The same search with and without the flag shows that the row exists and is only filtered out.
  EXPECT_EQ(names_of("search=tmp"), std::vector<std::string>{});
  EXPECT_EQ(names_of("search=tmp&include_tmp=true"), std::vector<std::string>{"tmp"});

  auto page = call(reader_, "GET", "/dataset/segment?limit=2&order_by=name&order_direction=ASC");
  ASSERT_EQ(page.status, 200) << page.raw;
  // The count is 6: it ignores the limit of 2 and leaves out the temporary segment.
  EXPECT_EQ(page.body["count"], names.size());
  EXPECT_FALSE(page.body.contains("total"));
  ASSERT_EQ(page.body["rows"].size(), 2u);
  EXPECT_EQ(page.body["rows"][0]["name"], "50%");
  // A direction without order_by keeps the newest first.
  EXPECT_EQ(names_of("order_direction=ASC").front(), names.back());
  // A reader of no dataset sees none.
  EXPECT_EQ(call(stranger_, "GET", "/dataset/segment?include_tmp=true").body["count"], 0);

  // The length is given because a string built from the bare literal would end at the NUL and
  // arrive as a plain "a".
  auto nul = call(reader_, "POST", on(sales_), {{"name", std::string("a\0b", 3)}});
  EXPECT_EQ(nul.status, 400) << nul.raw;
  EXPECT_EQ(call(reader_, "GET", "/dataset/segment?search=a%00b").status, 400);
  // The NUL sits inside a filter value here, so the refusal has to cover nested values and not
  // just the name.
  auto nul_value = call(reader_, "POST", on(sales_),
                        {{"name", "nul value"}, {"filters", {{{"action", "="}, {"value", {std::string("a\0b", 3)}}}}}});
  EXPECT_EQ(nul_value.status, 400) << nul_value.raw;
  EXPECT_EQ(nul_value.body["code"], "bad request") << nul_value.raw;
  // Six names and the temporary segment make 7, so neither refused create stored a row.
  EXPECT_EQ(count(""), static_cast<std::int64_t>(names.size()) + 1);
}

TEST_F(Segments, TemporarySegmentsExpireAndTheWorkerEnds) {
  // Set before the create, so the segment is due about a second after it is made.
  lifetime_ = 1;
  auto made = call(reader_, "POST", on(sales_), {{"name", "short"}, {"temporary", true}});
  ASSERT_EQ(made.status, 200) << made.raw;
  // Not temporary, so it must outlive the worker; it is the one row counted at the end.
  ASSERT_EQ(call(reader_, "POST", on(sales_), {{"name", "kept"}}).status, 200);
  EXPECT_TRUE(eventually([&] { return count("WHERE \"temporary\"") == 0; })) << "the temporary segment stays";
  // With no temporary segment left the worker is expected to end by itself and not to wait for the
  // next one.
  EXPECT_TRUE(eventually([&] { return !use_case_->ExpiryRunning(); })) << "the worker goes on";
  EXPECT_EQ(count(""), 1);

  // The next temporary create starts exactly one worker, also when several run at once.
  {
    // The jthreads join when this block closes. Without that, the count below could be 0 before
    // any create had stored its row, and the check would pass for nothing.
    std::vector<std::jthread> creates;
    // The index is captured by value since the loop variable changes while the threads run, and it
    // makes the names differ, as equal names would be refused.
    for (int i = 0; i < 4; ++i)
      creates.emplace_back([&, i] {
        EXPECT_EQ(
            call(reader_, "POST", on(sales_), {{"name", "again " + std::to_string(i)}, {"temporary", true}}).status,
            200);
      });
  }
  EXPECT_TRUE(eventually([&] { return count("WHERE \"temporary\"") == 0; }));
  EXPECT_TRUE(eventually([&] { return !use_case_->ExpiryRunning(); }));
}

// A segment created while the worker makes its last search, whose create found the worker still running,
// is deleted all the same.
TEST_F(Segments, ASegmentCreatedDuringTheLastSearchStillGoes) {
  lifetime_ = 1;
  // Written on the worker's thread and read by the test's, hence atomic.
  std::atomic<bool> raced{false};
  // Set before the first create, as that one starts the worker whose search runs the hook.
  repo_->on_none_left = [&] {
    // The hook calls the use case directly with a hand-made super-user context. The call runs
    // inside the worker's own search, so the worker is certain to be running when the create looks
    // for it.
    auto uc = ::tools::user_context::UserContext::New(
        Ctx(), {::tools::user_context::WithUserInfo(std::make_shared<::app_types::type_module::UserAccessInfo>(
                   ::app_types::type_module::UserAccessInfo{.user_id = admin_, .is_super_user = true}))});
    su::RequestCreateSegment r;
    r.Name = "late";
    r.Temporary = true;
    // Becomes true only if the create succeeded, so a refused create shows up as a timeout below
    // and not as a pass.
    raced = use_case_->Create(uc, sales_, r).has_value();
  };
  ASSERT_EQ(call(reader_, "POST", on(sales_), {{"name", "first"}, {"temporary", true}}).status, 200);
  // This wait must come before the count: between the deletion of the first segment and the
  // creation of the late one the table also has no temporary row, and the count would pass too
  // early.
  ASSERT_TRUE(eventually([&] { return raced.load(); }));
  EXPECT_TRUE(eventually([&] { return count("WHERE \"temporary\"") == 0; })) << "the late segment stays";
  EXPECT_TRUE(eventually([&] { return !use_case_->ExpiryRunning(); }));
}

// At start-up what expired while the manager was down goes before anything is served; the rest waits.
TEST_F(Segments, StartUpDeletesWhatExpiredMeanwhile) {
  use_case_.reset();
  // One hour in seconds. The old row is 7200 seconds old and so expired; the young one is 60
  // seconds old and has about 3540 left.
  lifetime_ = 3600;
  // Inserted by SQL because the create request has no field for the creation date, which has to
  // lie in the past here.
  for (const auto& [name, age] : {std::pair{"old", "2 hours"}, {"young", "1 minute"}})
    s_.exec(std::string("INSERT INTO dataset_segment (create_date, update_date, dataset_id, name, \"temporary\")"
                        " VALUES (now() - interval '") +
                age + "', now(), ?, ?, true)",
            {static_cast<std::int64_t>(sales_), std::string(name)});
  auto restarted = make_use_case();
  // Building the use case starts no worker; only the call to StartExpiry does.
  EXPECT_FALSE(restarted->ExpiryRunning());
  restarted->StartExpiry();
  // Checked without polling on purpose: the expired row must be gone by the time StartExpiry
  // returns.
  EXPECT_EQ(count("WHERE name = 'old'"), 0);
  EXPECT_EQ(count("WHERE name = 'young'"), 1);
  EXPECT_TRUE(restarted->ExpiryRunning());  // waiting for the young one
  // The worker still has almost an hour to wait, so the reset must wake it; a destructor that sat
  // out the timer would hang the test.
  restarted.reset();                        // the waiting worker is stopped and joined
}

}  // namespace
}  // namespace manager::api::http::client_api::dataset::segment
