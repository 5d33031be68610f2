// The saved-filter routes behind the real authentication chain, on a migrated metadata database; the
// replication producer is a stand-in that records the events it is asked for.
#include "manager/backend/api/http/client-api/filter/filter.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/api/http/module-api/check-access/manager_stack.hpp"
#include "manager/backend/internal/repository/access-rights-repo/access_rights_repo.hpp"
#include "manager/backend/internal/repository/dataset-repo/dataset_repo.hpp"
#include "manager/backend/internal/repository/filter-repo/filter_repo.hpp"
#include "manager/backend/internal/services/access-rights-service/access_rights_service.hpp"
#include "manager/backend/internal/services/filter-service/filter_service.hpp"

namespace manager::api::http::client_api::filter {
namespace {

using ::manager::api::http::testing::ManagerStack;
using Json = nlohmann::json;
namespace ar = ::manager::internal::repository::access_rights_repo;
namespace fu = ::manager::internal::use_cases::filter_use_case;
using ::tools::platform::Ctx;
using ::tools::platform::Status;

// Records the events asked for; Broken() fails while `broken` is set.
class RecordingProducer final : public ::tools::synchronizer::producer::ProducerInterface {
 public:
  // Atomic because the test thread sets it while the use case may read it from another thread.
  std::atomic<bool> broken{false};
  Status EventCreate(const Ctx&, uint64_t id) override { return add("create", id); }
  Status EventUpdate(const Ctx&, uint64_t id) override { return add("update", id); }
  Status EventDelete(const Ctx&, uint64_t id) override { return add("delete", id); }
  // Leaves the event list untouched, so a refused create can be told from one that was announced.
  Status Broken() override {
    if (broken) return ::tools::platform::fail("rabbit is broken");
    return {};
  }
  // Returns a copy made under the lock, so a test can compare it while other threads still add
  // events.
  std::vector<std::string> events() {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  // Stores the event as text in call order, for example "create 7", which lets a test compare the
  // whole history at once.
  Status add(const char* what, uint64_t id) {
    std::lock_guard lock(m_);
    events_.push_back(std::string(what) + " " + std::to_string(id));
    return {};
  }
  std::mutex m_;
  std::vector<std::string> events_;
};

// The answer in two forms: the parsed body for checks by key, and the raw text for failure
// messages and for answers that are not JSON.
struct Answer {
  int status = 0;
  Json body;
  std::string raw;
};

// Builds the whole route stack for each test: repositories, use case, handler, users with
// different rights, and one dataset and one column to point at. Tests send requests through call()
// and look at the answer, the database and the recorded events.
class Filters : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rights_repo = ar::NewAccRightsRepo(s_.extractor);
    rights_repo_ = rights_repo;
    auto datasets = ::manager::internal::repository::dataset_repo::NewDatasetRepo(s_.extractor);
    auto repo = ::manager::internal::repository::filter_repo::NewFilterRepo(s_.extractor, s_.users);
    use_case_ =
        fu::NewUseCase({.injector = s_.injector,
                        .service = ::manager::internal::services::filter_service::NewFilterService(repo, datasets),
                        .filters = repo,
                        .datasets = datasets,
                        .rights = ::manager::internal::services::access_rights_service::NewAccessRightsService(
                            rights_repo, s_.extractor),
                        .rights_repo = rights_repo,
                        .producer = producer_,
                        .log_error = [](const std::string&) {}});
    // One worker thread runs the audit tasks one after another in the order they were queued.
    after_answer_ = std::make_shared<::tools::platform::Executor>(
        ::tools::platform::Executor::Options{.name = "after-answer", .threads = 1, .queue_capacity = 64});
    // The handler is built before serving starts, since its constructor registers the body rule
    // that the routes rely on.
    handler_ = std::make_unique<Handler>(s_.rest, use_case_, after_answer_);
    testing::ResourceHandlers h;
    h.add(bind(*handler_, filter_routes()));
    s_.serve(std::move(h));

    // The two roles differ in what they may do with filters: writers may create and change them,
    // readers get 403 for everything but reading.
    const auto writers = s_.role("writers", {{"manager", {2048}}});
    const auto readers = s_.role("readers", {{"manager", {4}}});
    // The administrator has no role at all; the super-user flag alone opens the routes.
    admin_ = s_.user("admin", std::nullopt, true);
    writer_ = s_.user("writer", writers);
    reader_ = s_.user("reader", readers);
    // Same role as writer_, so a different answer for the two comes from the rights on a filter
    // and not from the role.
    other_ = s_.user("other", writers);
    tokens_[admin_] = s_.log_in(admin_, "admin");
    tokens_[writer_] = s_.log_in(writer_, "writer");
    tokens_[reader_] = s_.log_in(reader_, "reader");
    tokens_[other_] = s_.log_in(other_, "other");
    // Inserted by plain SQL with few columns set, and with no data source, which is why a later
    // answer shows datasource as null.
    dataset_ = s_.id_of("INSERT INTO dataset (name, create_date, update_date) VALUES ('sales', now(), now())");
    column_ = s_.id_of(
        "INSERT INTO \"column\" (name, base_type, path, create_date, update_date) VALUES ('c', 0, 'col_1', now(),"
        " now())");
  }
  // Draining runs the queued audit tasks to their end before the fixture's members are destroyed.
  void TearDown() override { after_answer_->stop(::tools::platform::Executor::StopMode::drain); }

  // Sends a request as the given user, whose token must have been stored by SetUp. A null body is
  // sent as an empty one.
  Answer call(std::uint64_t who, const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto r = s_.call(method, "/api/v1" + path, tokens_[who], body.is_null() ? "" : body.dump());
    // Parsing without exceptions marks bad or empty text as discarded; it is replaced by null so
    // that later key checks have an ordinary value to work on.
    Answer a{r.status, Json::parse(r.body, nullptr, false), r.body};
    if (a.body.is_discarded()) a.body = nullptr;
    return a;
  }
  // The smallest body that passes the rules: the four required fields and a type that takes no
  // option source.
  static Json input(const std::string& name) {
    return {{"name", name}, {"type", "input"}, {"sub_type", "text"}, {"action", "eq"}};
  }
  // Works on its own copy of the body. The view column id 0 is enough here, as the rule asks for
  // presence and not for a real column.
  static Json with_dataset(Json b, std::uint64_t dataset) {
    b["type"] = "select";
    b["dataset_select"] = {{"dataset_id", dataset}, {"view_column_id", 0}};
    return b;
  }
  // The query must name its number n. A failed query gives -1, which no row count can equal.
  std::int64_t count(const std::string& sql) {
    auto r = s_.conn->query_row(::tools::testing::test_ctx(), sql);
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r->get<std::int64_t>("n") : -1;
  }

  ManagerStack s_;
  // Created with the fixture, before SetUp hands it to the use case, so both hold the same
  // recorder.
  std::shared_ptr<RecordingProducer> producer_ = std::make_shared<RecordingProducer>();
  std::shared_ptr<ar::Repository> rights_repo_;
  std::shared_ptr<fu::Interface> use_case_;
  std::shared_ptr<::tools::platform::Executor> after_answer_;
  std::unique_ptr<Handler> handler_;
  std::map<std::uint64_t, std::string> tokens_;
  std::uint64_t admin_ = 0, writer_ = 0, reader_ = 0, other_ = 0, dataset_ = 0, column_ = 0;
};

// The field rules and the struct rule, each body answered 400 with these keys and rules, or 200.
TEST_F(Filters, BodyRulesAsOneTable) {
  // A complete dataset source as far as the struct rule goes: both ids are present although both
  // are 0.
  const Json ds = {{"dataset_id", 0}, {"view_column_id", 0}};
  const Json items = Json::array({{{"key", "k"}, {"label", "L"}}});
  // Takes the base by value and overwrites or adds keys, so the cases do not affect one another.
  auto with = [](Json b, const Json& more) {
    for (auto& [k, v] : more.items()) b[k] = v;
    return b;
  };
  struct Case {
    const char* what;
    Json body;
    std::map<std::string, std::string> errors;  // key -> rule; empty: 200
  };
  // Cases that are meant to be stored need different names, since names are unique; that is why
  // one of the two accepted cases renames itself s1.
  const Json base = input("f");
  // clang-format off
  const std::vector<Case> cases = {
      {"select with both sources", with(base, {{"type", "select"}, {"dataset_select", ds}, {"custom_select", items}}),
       {{"custom_select", "exactly-one"}, {"dataset_select", "exactly-one"}}},
      {"multi with neither", with(base, {{"type", "multi"}}),
       {{"custom_select", "exactly-one"}, {"dataset_select", "exactly-one"}}},
      {"multi with an empty custom list", with(base, {{"type", "multi"}, {"custom_select", Json::array()}}),
       {{"custom_select", "exactly-one"}, {"dataset_select", "exactly-one"}}},
      {"select, dataset without view column", with(base, {{"type", "select"}, {"dataset_select", {{"dataset_id", 0}}}}),
       {{"dataset_select", "validate-error"}}},
      {"select, both, one incomplete", with(base, {{"type", "select"}, {"dataset_select", {{"dataset_id", 0}}},
                                                  {"custom_select", items}}),
       {{"custom_select", "exactly-one"}, {"dataset_select", "validate-error"}}},
      {"select, item without label", with(base, {{"type", "select"}, {"custom_select", {{{"key", "k"}}}}}),
       {{"custom_select", "validate-error"}}},
      {"date with a dataset", with(base, {{"type", "date"}, {"dataset_select", ds}}), {{"dataset_select", "should-be-none"}}},
      {"date with custom items", with(base, {{"type", "date"}, {"custom_select", items}}), {{"custom_select", "should-be-none"}}},
      {"date with an empty custom list", with(base, {{"type", "date"}, {"custom_select", Json::array()}}), {}},
      {"select with custom items", with(base, {{"name", "s1"}, {"type", "select"}, {"custom_select", items}}), {}},
      {"Select", with(base, {{"type", "Select"}}), {{"type", "bad-type"}}},
      {"text", with(base, {{"type", "text"}}), {{"type", "bad-type"}}},
      {"no type", Json{{"name", "n"}, {"sub_type", "s"}, {"action", "a"}}, {{"type", "bad-type"}}},
      {"blank name", with(base, {{"name", "   "}}), {{"name", "required"}}},
      {"long name", with(base, {{"name", std::string(251, 'n')}}), {{"name", "max"}}},
      {"no sub_type and action", Json{{"name", "n2"}, {"type", "input"}}, {{"sub_type", "required"}, {"action", "required"}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The writer sends them, so that a refusal comes from the body and not from the role.
    auto a = call(writer_, "POST", "/filter", c.body);
    if (c.errors.empty()) {
      EXPECT_EQ(a.status, 200) << c.what << ": " << a.raw;
      continue;
    }
    EXPECT_EQ(a.status, 400) << c.what << ": " << a.raw;
    EXPECT_EQ(a.body["message"], "validation error") << c.what;
    ASSERT_TRUE(a.body["errors"].is_object()) << c.what << ": " << a.raw;
    // Comparing the number of errors as well catches extra keys, which the loop below would not
    // notice.
    EXPECT_EQ(a.body["errors"].size(), c.errors.size()) << c.what << ": " << a.raw;
    for (const auto& [key, rule] : c.errors) EXPECT_EQ(a.body["errors"][key]["key"], rule) << c.what << ": " << a.raw;
  }
  // The answer also carries the limit that was broken, as text.
  EXPECT_EQ(call(writer_, "POST", "/filter", with(base, {{"name", std::string(251, 'n')}}))
                .body["errors"]["name"]["condition"],
            "250");
  // A NUL byte never reaches a text column: the binding refuses it.
  auto nul = call(writer_, "POST", "/filter", with(base, {{"name", std::string("a\0b", 3)}}));
  // The explicit length 3 keeps the bytes a, NUL and b; a plain C string would end after the a.
  // The refusal is a bad request without going through the field rules.
  EXPECT_EQ(nul.status, 400) << nul.raw;
  EXPECT_EQ(nul.body["code"], "bad request");
  // Just the two accepted cases left rows: the date filter f and the select filter s1.
  EXPECT_EQ(count("SELECT count(*) AS n FROM filter"), 2);
}

TEST_F(Filters, PathQueryAndRoleCodeChecks) {
  // Zero fails as required, before the greater-than-zero rule has a say.
  EXPECT_EQ(call(writer_, "GET", "/filter/0").body["errors"]["id"]["key"], "required");
  // The key shows that the id sits in the nested struct of this route's parameters.
  EXPECT_EQ(call(writer_, "GET", "/filter/0/datasets/1").body["errors"]["requestId.id"]["key"], "required");
  EXPECT_EQ(call(writer_, "DELETE", "/filter").body["errors"]["ids"]["key"], "required");
  // Values just outside the allowed ranges, and a direction in small letters, which the list of
  // ASC and DESC does not match.
  for (const auto* q : {"limit=0", "limit=251", "order_direction=asc", "offset=-1"})
    EXPECT_EQ(call(writer_, "GET", std::string("/filter?") + q).status, 400) << q;
  // Without the filters right: reading only.
  EXPECT_EQ(call(reader_, "POST", "/filter", input("r")).status, 403);
  // No filter exists at this point, so 403 instead of 404 shows that the role is checked before
  // the filter is looked up.
  EXPECT_EQ(call(reader_, "PUT", "/filter/1", input("r")).status, 403);
  EXPECT_EQ(call(reader_, "DELETE", "/filter?ids=1").status, 403);
  EXPECT_EQ(call(reader_, "GET", "/filter").status, 200);
  // Passes without a role, through the super-user flag.
  EXPECT_EQ(call(admin_, "POST", "/filter", input("by the super user")).status, 200);
  // A filter that does not exist: 404 "not found" for a super user, the owner look-up's 404 for others.
  auto missing = call(admin_, "GET", "/filter/999999");
  // For a super user the rights look-up does not stand in the way, and the answer comes from the
  // missing filter itself, with an empty message.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["message"], "");
  auto missing_for_user = call(writer_, "PUT", "/filter/999999", input("x"));
  // An ordinary user is stopped earlier, at the owner look-up, hence a different message under the
  // same status.
  EXPECT_EQ(missing_for_user.status, 404);
  EXPECT_EQ(missing_for_user.body["message"], "owner rights not found");
}

// One long sequence in which later steps build on earlier ones: the filter is created, read by
// others, updated twice and deleted. The list of events at the end covers all of it, so an added
// call in between that changes a filter also changes that list.
TEST_F(Filters, LevelsRightsRowsAndEvents) {
  auto made = call(writer_, "POST", "/filter",
                   {{"name", "region"},
                    {"key", " k "},
                    {"type", "select"},
                    {"sub_type", "s"},
                    {"action", "a"},
                    {"users", {{{"id", reader_}, {"access_right", 1}, {"user", {{"id", 1}}}}}},
                    {"default_value", "a \"quoted\" value"},
                    {"has_default_value", true},
                    {"dataset_select", {{"dataset_id", dataset_}, {"view_column_id", column_}}}});
  // Stops the test on failure, because the id read next is needed by everything below.
  ASSERT_EQ(made.status, 200) << made.raw;
  const auto id = made.body["row"]["id"].get<std::uint64_t>();
  const auto path = "/filter/" + std::to_string(id);
  // The key was sent with a space on either side and comes back trimmed.
  EXPECT_EQ(made.body["row"]["key"], "k");
  // The default value comes back as the same string, although it is kept as JSON text in between.
  EXPECT_EQ(made.body["row"]["default_value"], "a \"quoted\" value");
  // A create answers without a level, unlike the reads below.
  EXPECT_FALSE(made.body["row"].contains("access_right"));
  // The nested user object that was sent along is ignored; the echo takes the id of the list
  // entry.
  EXPECT_EQ(made.body["row"]["users"][0]["id"], reader_);
  // Groups were not sent, so the echo is null and not an empty array.
  EXPECT_TRUE(made.body["row"]["groups"].is_null());

  auto got = call(reader_, "GET", path);
  ASSERT_EQ(got.status, 200) << got.raw;
  // Level 1 is what the create granted to the reader through the users list.
  EXPECT_EQ(got.body["row"]["access_right"], 1);
  // A read resolves the names of users, dataset and column, which the request had given as ids
  // alone.
  EXPECT_EQ(got.body["row"]["users"][0]["user"]["username"], "reader");
  EXPECT_EQ(got.body["row"]["dataset_select"]["dataset"]["name"], "sales");
  EXPECT_EQ(got.body["row"]["dataset_select"]["view_column"]["name"], "c");
  EXPECT_TRUE(got.body["row"]["owner"].is_null());
  // The creator gets level 3 without having asked for it.
  EXPECT_EQ(call(writer_, "GET", path).body["row"]["access_right"], 3);
  // A filter the reader has no rights on. It is not touched again and is the one left at the end.
  auto second = call(writer_, "POST", "/filter", input("second"));
  ASSERT_EQ(second.status, 200);
  const auto second_id = second.body["row"]["id"].get<std::uint64_t>();
  // Of the two ids asked for, one exists; the unknown one is passed over without an error.
  auto included = call(reader_, "GET", "/filter?include_ids=" + std::to_string(id) + "&include_ids=999999");
  ASSERT_EQ(included.status, 200) << included.raw;
  ASSERT_EQ(included.body["rows"].size(), 1u) << included.raw;
  EXPECT_EQ(included.body["total"], 1);
  EXPECT_EQ(included.body["rows"][0]["dataset_select"]["dataset"]["name"], "sales");
  EXPECT_EQ(included.body["rows"][0]["dataset_select"]["view_column"]["name"], "c");
  EXPECT_EQ(included.body["rows"][0]["access_right"], 1);
  EXPECT_EQ(included.body["rows"][0]["author"], "L-writer F");
  // Having the writers' role is not enough: without rights on this filter both reading and
  // updating are refused.
  EXPECT_EQ(call(other_, "GET", path).status, 403);
  EXPECT_EQ(call(other_, "PUT", path, input("region")).status, 403);

  // The associated dataset is read with the filter's rights only, and carries no connection fields.
  auto ds = call(reader_, "GET", path + "/datasets/" + std::to_string(dataset_));
  // The reader was given rights on the filter and none on the dataset, and still gets it by way of
  // the filter.
  ASSERT_EQ(ds.status, 200) << ds.raw;
  EXPECT_EQ(ds.body["name"], "sales");
  // The dataset object is the whole answer here, not wrapped in a row.
  EXPECT_FALSE(ds.body.contains("row"));
  EXPECT_FALSE(ds.body.contains("datasource_id"));
  EXPECT_TRUE(ds.body["datasource"].is_null());
  // The next id is not the dataset of this filter, so the answer is 404 even though the filter
  // itself may be read.
  auto other_ds = call(reader_, "GET", path + "/datasets/" + std::to_string(dataset_ + 1));
  EXPECT_EQ(other_ds.status, 404);
  EXPECT_EQ(other_ds.body["message"], "current filter has no associated dataset");

  // Users absent keeps the rows, empty removes them; an update without dataset_select clears it.
  auto kept = call(writer_, "PUT", path, input("region"));
  // This body has neither users nor dataset_select, and the checks below show that the two
  // omissions have different effects.
  ASSERT_EQ(kept.status, 200) << kept.raw;
  EXPECT_EQ(kept.body["row"]["dataset_select"]["dataset_id"], 0);
  // Null says that no list was sent, not that the rights are gone: the reader's next read still
  // succeeds.
  EXPECT_TRUE(kept.body["row"]["users"].is_null());
  EXPECT_EQ(call(reader_, "GET", path).status, 200);
  Json emptied = input("region");
  // An empty array is a list that was sent, so it replaces the stored one and the reader loses
  // access.
  emptied["users"] = Json::array();
  ASSERT_EQ(call(writer_, "PUT", path, emptied).status, 200);
  EXPECT_EQ(call(reader_, "GET", path).status, 403);

  // Another's filter: a delete of both ids without level 3 on one deletes nothing.
  auto others = call(other_, "POST", "/filter", input("others"));
  // Owned by another writer, which gives the delete below one id the caller may remove and one he
  // may not.
  ASSERT_EQ(others.status, 200);
  const auto other_id = others.body["row"]["id"].get<std::uint64_t>();
  auto both = "/filter?ids=" + std::to_string(id) + "&ids=" + std::to_string(other_id);
  EXPECT_EQ(call(writer_, "DELETE", both).status, 403);
  // All three filters are still there: region, second and others. The refusal came before the
  // first row was removed.
  EXPECT_EQ(count("SELECT count(*) AS n FROM filter"), 3);
  // The super user may delete both, and an id that does not exist does not make the request fail.
  auto deleted = call(admin_, "DELETE", both + "&ids=999999");
  EXPECT_EQ(deleted.status, 200);
  // The raw text is compared, since an unparsable body would show as null either way.
  EXPECT_EQ(deleted.raw, "");
  // The filter named second remains.
  EXPECT_EQ(count("SELECT count(*) AS n FROM filter"), 1);
  // Only the kept filter's owner row is left of the filters' rights rows.
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM owners WHERE entity_type = 'filter') + (SELECT count(*) FROM"
                  " users_rights WHERE entity_type = 'filter') + (SELECT count(*) FROM groups_rights WHERE"
                  " entity_type = 'filter') AS n"),
            1);
  // Refused requests leave no trace here: neither the 403 answers nor the 404 add an event. The
  // two updates are the one without users and the one with an empty list, and the unknown id gets
  // a delete event like the real ones.
  const std::vector<std::string> expected = {
      "create " + std::to_string(id),       "create " + std::to_string(second_id),
      "update " + std::to_string(id),       "update " + std::to_string(id),
      "create " + std::to_string(other_id), "delete " + std::to_string(id),
      "delete " + std::to_string(other_id), "delete 999999"};
  // Compares order as well as content.
  EXPECT_EQ(producer_->events(), expected);
}

TEST_F(Filters, NamesAreUniqueAndABrokenProducerStoresNothing) {
  // The first use of the name, which the next request repeats as a different user.
  ASSERT_EQ(call(writer_, "POST", "/filter", input("Same")).status, 200);
  auto again = call(other_, "POST", "/filter", input("Same"));
  // Names are unique across users, so it does not matter that the second user has no rights on the
  // first filter.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["message"], "already exists");
  EXPECT_EQ(again.body["errors"]["name"]["key"], "exists");
  EXPECT_EQ(call(writer_, "POST", "/filter", input("same")).status, 200);  // letter case counts
  // The id lies well past the inserted dataset. The body satisfies the struct rule, so the refusal
  // comes from the use case when it looks for the dataset.
  auto gone = call(writer_, "POST", "/filter", with_dataset(input("gone"), dataset_ + 100));
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body["message"], "dataset not exists");
  // The error is keyed by dataset_id, whereas the struct rule's errors are keyed by
  // dataset_select.
  EXPECT_EQ(gone.body["errors"]["dataset_id"]["key"], "removed");

  // Set only now, so that the creates above go through normally.
  producer_->broken = true;
  auto broken = call(writer_, "POST", "/filter", input("while broken"));
  EXPECT_EQ(broken.status, 500);
  // The two rows are Same and same; neither the missing dataset nor the broken producer left one
  // behind.
  EXPECT_EQ(count("SELECT count(*) AS n FROM filter"), 2);
}

// Two creates of one name at once: the name is checked and inserted under one transaction lock.
TEST_F(Filters, ConcurrentCreatesOfOneNameStoreOne) {
  // Several rounds raise the chance that the threads really meet between the check and the insert.
  constexpr int kRounds = 5, kWriters = 6;
  for (int round = 0; round < kRounds; ++round) {
    // A fresh name per round keeps the winner of an earlier round from deciding the next.
    const std::string name = "raced " + std::to_string(round);
    std::atomic<int> ok{0}, exists{0};
    {
      // The threads join when this vector is destroyed at the closing brace, so the counters are
      // final when they are read after it.
      std::vector<std::jthread> writers;
      for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&] {
          // Calls the use case directly, without HTTP. A context with the writer's user id stands
          // in for the login, and every thread builds its own.
          auto uc = ::tools::user_context::UserContext::New(
              Ctx(), {::tools::user_context::WithUserInfo(std::make_shared<::app_types::type_module::UserAccessInfo>(
                         ::app_types::type_module::UserAccessInfo{.user_id = writer_}))});
          // Two fields are enough, because the binding rules that require sub_type and action do
          // not run on this path.
          fu::RequestCreate r;
          r.Name = name;
          r.Type = "input";
          // A failure with another message is counted in neither number, so it would show up as a
          // missing count below.
          auto f = use_case_->Create(uc, r);
          if (f) ++ok;
          else if (std::string(f.error().what()).find("already exists") != std::string::npos) ++exists;
        });
      }
    }
    // One of the six succeeds and the other five are told that the name exists.
    EXPECT_EQ(ok.load(), 1) << name;
    EXPECT_EQ(exists.load(), kWriters - 1) << name;
  }
  // Five rounds leave five rows, which confirms in the database what the counters say.
  EXPECT_EQ(count("SELECT count(*) AS n FROM filter"), kRounds);
}

// Texts with quotes, wildcards, backslashes and line breaks are stored and found as they are.
TEST_F(Filters, HostileTextsComeBackByteForByte) {
  // The order matters: the last name becomes the newest filter, and the listing check at the end
  // expects it first.
  const std::vector<std::string> names = {"it's \"q\"",  "50%",        "a_b",
                                          "back\\slash", "two\nlines", "'; DROP TABLE filter; --"};
  std::map<std::string, std::uint64_t> ids;
  for (const auto& n : names) {
    // The same text goes into several fields at once, so one round trip covers the plain columns
    // as well as the custom list and the default value, which hold JSON.
    Json body = {{"name", n},
                 {"type", "select"},
                 {"sub_type", n},
                 {"action", n},
                 {"custom_select", {{{"key", n}, {"label", n}}}},
                 {"default_value", n}};
    auto a = call(writer_, "POST", "/filter", body);
    ASSERT_EQ(a.status, 200) << a.raw;
    ids[n] = a.body["row"]["id"].get<std::uint64_t>();
    auto got = call(writer_, "GET", "/filter/" + std::to_string(ids[n]));
    EXPECT_EQ(got.body["row"]["name"], n);
    EXPECT_EQ(got.body["row"]["action"], n);
    EXPECT_EQ(got.body["row"]["custom_select"][0]["label"], n);
    EXPECT_EQ(got.body["row"]["default_value"], n);
  }
  // Takes the text already percent-encoded and returns the names in the order the server lists
  // them.
  auto search = [&](const std::string& encoded) {
    auto a = call(writer_, "GET", "/filter?search=" + encoded);
    EXPECT_EQ(a.status, 200) << a.raw;
    std::vector<std::string> found;
    for (const auto& r : a.body["rows"]) found.push_back(r["name"]);
    return found;
  };
  // Decodes to 50%, with the percent sign taken as a character to look for.
  EXPECT_EQ(search("50%25"), std::vector<std::string>{"50%"});
  // As a wildcard, an underscore would match all six names; finding one shows that it is taken
  // literally.
  EXPECT_EQ(search("_"), std::vector<std::string>{"a_b"});
  EXPECT_EQ(search("%5C"), std::vector<std::string>{"back\\slash"});
  // Decodes to a single quote, which two names contain; the one created later comes first.
  EXPECT_EQ(search("%27"), (std::vector<std::string>{"'; DROP TABLE filter; --", "it's \"q\""}));
  // A NUL byte is refused in the query as it is in the body.
  EXPECT_EQ(call(writer_, "GET", "/filter?search=a%00b").status, 400);
  // An order_by naming no column keeps the newest first.
  auto listed = call(writer_, "GET", "/filter?order_by=name%3B%20DROP&limit=1");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  // The limit is 1 and the sort column is unknown, so the single row is the newest filter.
  EXPECT_EQ(listed.body["rows"][0]["name"], names.back());
  // The total counts all six matches and is not cut down by the limit.
  EXPECT_EQ(listed.body["total"], names.size());
  EXPECT_EQ(listed.body["rows"][0]["owner"]["username"], "writer");
  EXPECT_EQ(listed.body["rows"][0]["access_right"], 3);
  // These filters take their options from a custom list, so there is no dataset to resolve.
  EXPECT_TRUE(listed.body["rows"][0]["dataset_select"]["dataset"].is_null());
}

}  // namespace
}  // namespace manager::api::http::client_api::filter
