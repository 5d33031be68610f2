// The dataset routes over the real router and authorization step, with a recording use case: binding and
// validation answers, what each operation receives, the answers' shapes, share-link visitors, the ping's
// failure, the schedule conversions.
#include "manager/backend/api/http/client-api/dataset/dataset.hpp"

#include "manager/backend/api/http/client-api/dataset-local/dataset_local.hpp"
#include "manager/backend/api/http/client-api/dataset-merge/dataset_merge.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/api/http/router_test_support.hpp"

namespace manager::api::http::client_api::dataset {
namespace {

using ::manager::api::http::testing::Fixture;
using ::manager::api::http::testing::ResourceHandlers;
using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::user_context::UserContext;
using Json = nlohmann::json;
namespace models = ::manager::internal::models;
namespace dsr = ::manager::internal::repository::dataset_repo;
namespace sched = ::manager::pkg::scheduler;
using namespace std::chrono_literals;

// Records the last call of each operation; answers what the test put in.
class RecordingUseCase final : public duc::Interface {
 public:
  // Held in note() while calls grows. The other records are plain members without a lock, so a
  // test reads them after call() has returned, when the request that wrote them has been answered.
  std::mutex m;
  std::vector<std::string> calls;
  // The optional records stay empty until their operation runs, so a test can tell "never reached"
  // from "reached with default values". They keep the latest call: a second request to the same
  // operation overwrites the first.
  std::optional<dsr::ListViewParams> list;
  std::optional<duc::GetParams> get;
  // Shared by Delete and PingState. Whichever ran last owns the value, so check it before sending
  // the other kind of request.
  std::vector<std::uint64_t> ids;
  // Written by Delete, Lock and Unlock alike, so it too reflects the last of them to run.
  std::string password;
  // Set by both InsertData and OverrideData. Being optional, it separates a recorded false (a
  // preview) from no call at all.
  std::optional<bool> apply;
  std::optional<duc::RequestUpdate> update;
  // What ScheduleUpdateData was handed. It is separate from to_read, which GetScheduleUpdateInfo
  // answers: saving a schedule does not make it readable here until a test copies one into the
  // other.
  std::optional<duc::DatasetUpdateSchedule> stored;
  duc::DatasetUpdateSchedule to_read;
  // PingState returns this list as it is, without filtering by the requested ids. A test decides
  // which datasets are missing from the answer by leaving them out.
  std::vector<models::Dataset> ping;
  bool ping_fails = false;

  void note(const std::string& c) {
    std::lock_guard l(m);
    calls.push_back(c);
  }
  // Builds the record that most operations answer with. It gives non-empty values to members the
  // client form must leave out (DatasourceId, Internal, OwnerId, Search, the column's OwnerId and
  // CalculateId), so a key missing from an answer proves that the answer's shape drops it, not
  // that there was nothing to write.
  models::Dataset dataset(std::uint64_t id, std::string name = "sales") {
    models::Dataset d;
    d.Base.Id = id;
    d.Name = std::move(name);
    d.State = models::DatasetState::Loaded;
    d.DatasetType = "local";
    d.DatasourceId = 4;
    d.Internal = true;
    d.OwnerId = 2;
    d.Search = "hidden";
    models::Column c;
    c.Base.Id = 31;
    c.Name = "region";
    c.Path = "col_1";
    c.SourcePath = "region";
    c.OwnerId = 2;
    c.CalculateId = 8;
    d.Columns.push_back(c);
    return d;
  }

  std::optional<duc::RequestCreateMerge> merge;
  std::optional<duc::CreateLocalParams> local;
  std::optional<duc::RequestBody> local_edit;
  // Answers rights that differ from the ones the test sends: user 7 with level 3, whatever the
  // request says. An answer showing 7 and 3 therefore comes from the use case's result and not
  // from an echo of the body.
  Result<duc::ResponseCreateMerge> CreateDatasetMerge(const UserContext&, const duc::RequestCreateMerge& r) override {
    note("CreateDatasetMerge");
    merge = r;
    duc::ResponseCreateMerge out;
    out.Dataset = dataset(40, r.Name);
    ar::UsersRights stored;
    stored.UserId = 7;
    stored.AccessRight = 3;
    out.Users.push_back(stored);
    return out;
  }
  // Returns a bare dataset with no rights in it, so the users and groups of the route's answer can
  // come from the request alone.
  Result<models::Dataset> CreateLocalDataset(const UserContext&, const duc::CreateLocalParams& p) override {
    note("CreateLocalDataset");
    local = p;
    return dataset(41, p.Name);
  }
  Status Delete(const UserContext&, const std::vector<std::uint64_t>& i, const std::string& p) override {
    note("Delete");
    ids = i;
    password = p;
    return {};
  }
  // Puts the id it received into the dataset, which lets the test see the path's id come back in
  // the body.
  Result<duc::ResponseGet> Get(const UserContext&, std::uint64_t id, const duc::GetParams& p) override {
    note("Get");
    get = p;
    duc::ResponseGet r;
    r.View.Dataset = dataset(id);
    r.View.DatasourceType = "postgres-source";
    r.AccessRight = 3;
    return r;
  }
  Result<duc::DatasetUpdateSchedule> GetScheduleUpdateInfo(const UserContext&, std::uint64_t) override {
    note("GetScheduleUpdateInfo");
    return to_read;
  }
  std::optional<duc::InsertParams> inserted;
  std::optional<duc::OverrideParams> overridden;
  std::optional<duc::RequestReplaceSql> replaced;
  std::optional<duc::RequestReplaceSqlPreview> previewed;
  // The trailing bool tells applying from previewing: the PUT route passes true and the POST route
  // false. The result is an empty ReturnScheme, which shows how empty rows are written out.
  Result<duc::ReturnScheme> InsertData(const UserContext&, std::uint64_t, const duc::InsertParams& p, bool a) override {
    note("InsertData");
    inserted = p;
    apply = a;
    return duc::ReturnScheme{};
  }
  // Total is 41 although one row is returned, so a handler that counted rows instead of passing
  // Total on would answer 1 and fail the test.
  Result<duc::ResponseList> ListView(const UserContext&, dsr::ListViewParams p) override {
    note("ListView");
    list = p;
    duc::ResponseList r;
    r.Rows.push_back({.View = {.Dataset = dataset(5), .DatasourceName = "db", .DatasourceType = "pg", .Author = "A"},
                      .AccessRight = 2});
    r.Total = 41;
    return r;
  }
  Status Lock(const UserContext&, std::uint64_t, const std::string& p) override {
    note("Lock");
    password = p;
    return {};
  }
  Result<duc::ReturnScheme> OverrideData(const UserContext&, std::uint64_t, const duc::OverrideParams& p,
                                         bool a) override {
    note("OverrideData");
    overridden = p;
    apply = a;
    return duc::ReturnScheme{};
  }
  // Leaves no trace in calls, unlike the other operations of this class.
  Status PerformScheduledUpdate(const ::tools::platform::Ctx&, std::uint64_t) override { return {}; }
  // Notes the call and its ids before it looks at ping_fails, so a failing ping is still recorded
  // as having reached the use case.
  Result<std::vector<models::Dataset>> PingState(const UserContext&, const duc::PingStateRequest& r) override {
    note("PingState");
    ids = r.Ids;
    if (ping_fails) return std::unexpected(::tools::platform::Error("dataset_repo ListLocal failed"));
    return ping;
  }
  Result<std::string> Redirect(const UserContext&, std::uint64_t) override {
    note("Redirect");
    return std::string("http://analytics.test/login?t=1");
  }
  Result<models::Dataset> ReplaceSql(const UserContext&, std::uint64_t id, const duc::RequestReplaceSql& r) override {
    note("ReplaceSql");
    replaced = r;
    return dataset(id);
  }
  // Total (2) again differs from the number of rows (1), and the column's key "0" is also the key
  // of its cell in the row.
  Result<duc::ResponseReplaceSqlPreview> ReplaceSqlPreview(const UserContext&, std::uint64_t,
                                                           const duc::RequestReplaceSqlPreview& r) override {
    note("ReplaceSqlPreview");
    previewed = r;
    duc::ResponseReplaceSqlPreview out;
    out.Total = 2;
    out.ColumnChanges.push_back({.Column = dataset(12).Columns.front(), .Status = "old", .Key = "0"});
    out.Rows.push_back({{"0", "north"}});
    return out;
  }
  // The schedule arrives by reference; the copy in stored outlives the request and can be examined
  // after the answer.
  Status ScheduleUpdateData(const UserContext&, duc::DatasetUpdateSchedule& s) override {
    note("ScheduleUpdateData");
    stored = s;
    return {};
  }
  Status Unlock(const UserContext&, std::uint64_t, const std::string& p) override {
    note("Unlock");
    password = p;
    return {};
  }
  // Hands back the name it was given, so trimming done before the use case is visible in the
  // answer as well as in update.
  Result<models::Dataset> Update(const UserContext&, std::uint64_t id, const duc::RequestUpdate& r) override {
    note("Update");
    update = r;
    return dataset(id, r.Name);
  }
  Status UpdateData(const UserContext&, std::uint64_t) override {
    note("UpdateData");
    return {};
  }
  Result<models::Dataset> UpdateLocal(const UserContext&, std::uint64_t id, const duc::RequestBody& r) override {
    note("UpdateLocal");
    local_edit = r;
    return dataset(id, r.Name);
  }
};

// Runs the dataset, local and merge handlers behind one server, all three on the same recording
// use case and the same one-thread executor. Declaration order matters: after_ and uc_ come before
// the handlers that are built from them, and f_ comes last, so it is destroyed first, while the
// handlers its routes were bound to still exist.
class DatasetRoutes : public ::testing::Test {
 protected:
  // The default member initializers have already run when this body starts, so uc_, after_, local_
  // and merge_ are ready. The handlers' routes must all be added to h before h is moved into the
  // fixture.
  DatasetRoutes() {
    handler_ = std::make_unique<Handler>(::tools::rest_service::NewRestService(), uc_, after_);
    ResourceHandlers h;
    h.add(bind(*handler_, dataset_routes()));
    h.add(bind(local_, dataset_local_routes()));
    h.add(bind(merge_, dataset_merge_routes()));
    f_ = std::make_unique<Fixture>("secret", true, std::move(h));
  }

  struct Answer {
    int status = 0;
    Json body;
  };
  // Sends one request as a given kind of caller. "user" sets the Test-User header, "share" sets
  // Test-Share, and any other word, such as "nobody", sets neither and so makes the request
  // anonymous.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& who = "user") {
    ::tools::http_client::Request r;
    r.method = method;
    r.url = f_->server->url(path);
    if (who == "user") r.headers.set("Test-User", "7||4,8");
    if (who == "share") r.headers.set("Test-Share", "unlimited");
    // A request without a body carries no Content-Type either. The lock and unlock cases with an
    // empty body rely on this path and expect a decoding failure.
    if (!body.empty()) r.headers.set("Content-Type", "application/json");
    r.body = body;
    auto res = f_->client.Do(::tools::platform::Ctx(), r);
    EXPECT_TRUE(res) << res.error().what();
    // When the request itself fails, the Answer keeps status 0, so the caller's own status check
    // fails too instead of reading a missing response.
    if (!res) return {};
    Answer a{res->status, nullptr};
    // Parsing with exceptions turned off yields a discarded value for text that is not JSON, so
    // the test fails on its expectations rather than by a throw. An empty response body skips the
    // parse and leaves body null, which the delete test checks for.
    if (!res->body.empty()) a.body = Json::parse(res->body, nullptr, false);
    return a;
  }

  std::shared_ptr<::tools::platform::Executor> after_ = std::make_shared<::tools::platform::Executor>(
      ::tools::platform::Executor::Options{.name = "after", .threads = 1});
  std::shared_ptr<RecordingUseCase> uc_ = std::make_shared<RecordingUseCase>();
  std::unique_ptr<Handler> handler_;
  dataset_local::Handler local_{::tools::rest_service::NewRestService(), uc_, after_};
  dataset_merge::Handler merge_{uc_, ::tools::rest_service::NewRestService(), after_};
  std::unique_ptr<Fixture> f_;
};

TEST_F(DatasetRoutes, BindingAndValidationFailuresNeverReachTheUseCase) {
  // The URL starts with ids=1 and the loop adds 2 to 251, which makes 251 different ids in one
  // query.
  std::string ids251 = "/api/v1/dataset/ping?ids=1";
  for (int i = 2; i <= 251; ++i) ids251 += "&ids=" + std::to_string(i);
  struct Case {
    std::string method, path, body, error_key;  // empty error_key: the decoding failure
  };
  // Dotted keys point into lists by zero-based index: in [[1,2],[3]] the first pair is complete
  // and the second is short, so the error sits under permutation_list.1. Names of blanks alone are
  // refused like missing ones.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/dataset?limit=0", "", "limit"},
      {"GET", "/api/v1/dataset?limit=251", "", "limit"},
      {"GET", "/api/v1/dataset?offset=-1", "", "offset"},
      {"GET", "/api/v1/dataset?order_by=owner", "", "order_by"},
      {"GET", "/api/v1/dataset?order_direction=asc", "", "order_direction"},
      {"GET", "/api/v1/dataset?dataset_type=other", "", "dataset_type"},
      {"GET", "/api/v1/dataset/ping", "", "ids"},
      {"GET", ids251, "", "ids"},
      {"GET", "/api/v1/dataset/0", "", "id"},
      {"GET", "/api/v1/dataset/12?order_columns=name", "", "order_columns"},
      {"PUT", "/api/v1/dataset/12", R"({"name":"   "})", "name"},
      {"PUT", "/api/v1/dataset/12", R"({"name":")" + std::string(251, 'n') + R"("})", "name"},
      {"PUT", "/api/v1/dataset/12", R"({"name":"n","comment":")" + std::string(251, 'c') + R"("})", "comment"},
      {"DELETE", "/api/v1/dataset", "", "ids"},
      {"POST", "/api/v1/dataset/12/lock", "", ""},
      {"POST", "/api/v1/dataset/12/unlock", "", ""},
      {"POST", "/api/v1/dataset/12/insert", R"({"permutation_list":[[1,2,3]]})", "permutation_list.0"},
      {"PUT", "/api/v1/dataset/12/insert", R"({"permutation_list":[[1,2],[3]]})", "permutation_list.1"},
      {"POST", "/api/v1/dataset/12/override", R"({"permutation_list":[[1]]})", "permutation_list.0"},
      {"POST", "/api/v1/dataset/12/replace-sql/preview", R"({"order_direction":"up"})", "order_direction"},
      {"POST", "/api/v1/dataset/abc/update-data", "", "id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto a = call(c.method, c.path, c.body);
    ASSERT_EQ(a.status, 400) << a.body.dump();
    // Three outcomes share status 400. An empty error_key expects the fixed decoding message, a
    // validation error must name the key, and whatever is left must be a case about the path id.
    if (c.error_key.empty()) {
      EXPECT_EQ(a.body["code"], "bad request");
      EXPECT_EQ(a.body["message"], "received unexpected data types");
    } else if (a.body["code"] == "validation error") {
      // Checks that the key is present, not that it is the only one; ScheduleValidation is where
      // the exact set of errors is compared.
      EXPECT_TRUE(a.body["errors"].contains(c.error_key)) << a.body.dump();
    } else {
      EXPECT_EQ(c.error_key, "id") << a.body.dump();  // a path id that is no number is a decoding failure
    }
  }
  // Holds for the whole table at once: had a single refused request slipped through, its operation
  // would have left a name in calls.
  EXPECT_TRUE(uc_->calls.empty());
}

// Each case states the complete set of error keys. The size check and the lookup of every key
// together rule out both missing and surplus errors.
TEST_F(DatasetRoutes, ScheduleValidation) {
  struct Case {
    std::string body;
    std::vector<std::string> errors;  // empty: accepted
  };
  // An enabled schedule needs a trigger: interval 0 with no schedules reports both keys, while an
  // empty schedules list reports interval alone. A disabled one may have interval 0 but must still
  // give the timezone offset. Cron texts of five, six and seven fields are all accepted as
  // readable here; in the five-field case the step of 0 is the sole error.
  const std::vector<Case> cases = {
      {R"({"enabled":true,"interval":0,"timezone_offset_minutes":0})", {"interval", "schedules"}},
      {R"({"enabled":true,"interval":0,"schedules":[],"timezone_offset_minutes":0})", {"interval"}},
      {R"({"enabled":false,"interval":0,"timezone_offset_minutes":0})", {}},
      {R"({"enabled":false,"interval":0})", {"timezone_offset_minutes"}},
      {R"({"enabled":true,"interval":60,"start_from":{"date":"2024-02-30","time":"10:00"},"timezone_offset_minutes":0})",
       {"start_from.date"}},
      {R"({"enabled":true,"interval":60,"start_from":{"date":"2024-02-10","time":"25:00"},"timezone_offset_minutes":0})",
       {"start_from.time"}},
      {R"({"enabled":true,"schedules":[{"cron_expression":"* * * * *","cron_step":0}],"timezone_offset_minutes":0})",
       {"schedules.0.cron_step"}},
      // a negative interval would be stored and never fire; a cron text the scheduler cannot read was a 500
      {R"({"enabled":true,"interval":-60,"timezone_offset_minutes":0})", {"interval"}},
      {R"({"enabled":true,"schedules":[{"cron_expression":"*/5 * * * * *","cron_step":1},)"
       R"({"cron_expression":"not a cron","cron_step":1}],"timezone_offset_minutes":0})",
       {"schedules.1.cron_expression"}},
      {R"({"enabled":true,"schedules":[{"cron_expression":"*/5 * * * * * *","cron_step":2}],"timezone_offset_minutes":0})",
       {}},
  };
  // Intervals and steps at and past their bounds (past: nanoseconds beyond 64 bits, a step beyond an int).
  const auto interval = [](std::int64_t v, bool ok) {
    // Doubled braces are literal braces to fmt, so the single {} is the one place where the value
    // goes in.
    return Case{fmt::format(R"({{"enabled":true,"interval":{},"timezone_offset_minutes":0}})", v),
                ok ? std::vector<std::string>{} : std::vector<std::string>{"interval"}};
  };
  const auto step = [](std::int64_t v, bool ok) {
    return Case{fmt::format(R"({{"enabled":true,"schedules":[{{"cron_expression":"* * * * * * *","cron_step":{}}}],)"
                            R"("timezone_offset_minutes":0}})",
                            v),
                ok ? std::vector<std::string>{} : std::vector<std::string>{"schedules.0.cron_step"}};
  };
  // The table is const, so the generated boundary cases are appended to a copy and run through the
  // same loop.
  auto bounds = cases;
  // 9'300'000'000 seconds is 9.3e18 nanoseconds, above the signed 64-bit limit of about 9.22e18.
  // The step 4'294'967'297 is 2^32 + 1: cut down to 32 bits it would become 1 and look valid, so
  // the range has to be checked before any narrowing.
  for (const auto& c : {interval(1, true), interval(kMaxScheduleIntervalSeconds, true),
                        interval(kMaxScheduleIntervalSeconds + 1, false), interval(9'300'000'000LL, false),
                        interval(std::numeric_limits<std::int64_t>::max(), false), step(1, true),
                        step(kMaxCronStep, true), step(kMaxCronStep + 1, false), step(4'294'967'297LL, false)})
    bounds.push_back(c);
  for (const auto& c : bounds) {
    SCOPED_TRACE(c.body);
    // Clears the record of the previous case. Otherwise an earlier accepted schedule would satisfy
    // the check for an accepted one and break the check for a refused one.
    uc_->stored.reset();
    auto a = call("PUT", "/api/v1/dataset/12/schedule-updates", c.body);
    if (c.errors.empty()) {
      EXPECT_EQ(a.status, 200) << a.body.dump();
      EXPECT_TRUE(uc_->stored.has_value());
      continue;
    }
    ASSERT_EQ(a.status, 400) << a.body.dump();
    EXPECT_EQ(a.body["code"], "validation error");
    ASSERT_EQ(a.body["errors"].size(), c.errors.size()) << a.body.dump();
    for (const auto& e : c.errors) EXPECT_TRUE(a.body["errors"].contains(e)) << e << " in " << a.body.dump();
    // A refused body must stop before the use case, so nothing may have been stored.
    EXPECT_FALSE(uc_->stored.has_value());
  }
}

// Follows one schedule in both directions: request to jobs, then those jobs back to the request's
// shape.
TEST_F(DatasetRoutes, ScheduleRequestBecomesJobsAndReadsBackInItsShape) {
  const std::string body =
      R"({"enabled":true,"interval":3600,"start_from":{"date":"2024-05-01","time":"01:00"},)"
      R"("schedules":[{"cron_expression":"0 9 * * MON-FRI","cron_step":1},{"cron_expression":"*/10 * * * * * *","cron_step":3}],)"
      R"("timezone_offset_minutes":-180})";
  ASSERT_EQ(call("PUT", "/api/v1/dataset/12/schedule-updates", body).status, 200);
  ASSERT_TRUE(uc_->stored);
  const auto& s = *uc_->stored;
  EXPECT_EQ(s.DatasetID, 12u);
  EXPECT_EQ(s.DatasetSchedule.DatasetID, 12u);
  EXPECT_EQ(s.DatasetSchedule.TimezoneOffsetMinutes, -180);
  // The offset is added to the local time to get UTC: 2024-05-01 01:00 plus -180 minutes is
  // 2024-04-30 22:00. The date moves back a day, so a conversion that shifted the hour alone would
  // be caught.
  const auto start = std::chrono::sys_days(std::chrono::year(2024) / 4 / 30) + 22h;
  ASSERT_TRUE(s.DatasetSchedule.StartFrom);
  EXPECT_EQ(*s.DatasetSchedule.StartFrom, start);
  // One job for the interval and one for each of the two cron entries, with the interval first and
  // the cron entries in the order they were sent. The checks by index depend on that order.
  ASSERT_EQ(s.ScheduledJobs.size(), 3u);
  EXPECT_EQ(s.ScheduledJobs[0].SchedulerTrigger, "interval");
  // Seconds become nanoseconds: 3600 is stored as 3,600,000,000,000, a value that needs 64 bits.
  EXPECT_EQ(s.ScheduledJobs[0].IntervalTriggerNS, 3600LL * 1'000'000'000);
  // The expression is kept exactly as sent, its hour not shifted; the offset travels beside it in
  // SavedTimezoneOffsetMinutes.
  EXPECT_EQ(s.ScheduledJobs[1].CronTriggerCronExpressionWithTzOffset, "0 9 * * MON-FRI");
  EXPECT_EQ(s.ScheduledJobs[2].CronTriggerStep, 3);
  // The start time and the offset are repeated on every job, not just on the schedule that holds
  // them. Id 0 and an empty next fire time mark jobs that have just been built from a request.
  for (const auto& j : s.ScheduledJobs) {
    EXPECT_TRUE(j.Enabled);
    EXPECT_EQ(j.FromTime, s.DatasetSchedule.StartFrom);
    EXPECT_EQ(j.SavedTimezoneOffsetMinutes, -180);
    EXPECT_EQ(j.Id, 0u);
    EXPECT_FALSE(j.NextFireTimeUTC);
  }

  // What was stored reads back as it was sent, with the next fire time.
  uc_->to_read = s;
  // The recording use case computes nothing, so the two values that the request does not supply,
  // HasSchedule and NextFireTime, are filled in by hand.
  uc_->to_read.HasSchedule = true;
  uc_->to_read.NextFireTime = start + 1h;
  auto a = call("GET", "/api/v1/dataset/12/schedule-updates");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  Json expected = Json::parse(body);
  // One hour after the 22:00 start, and answered in UTC, while start_from returns to the caller's
  // local 2024-05-01 01:00.
  expected["next_fire_time"] = "2024-04-30T23:00:00Z";
  EXPECT_EQ(a.body, expected);
  // First and last occurrence coincide, so the key stands once in the whole answer and is not
  // repeated inside a schedule entry.
  EXPECT_EQ(a.body.dump().find("next_fire_time"), a.body.dump().rfind("next_fire_time"));

  // No schedule stored: every member empty whatever the jobs, schedules an empty list.
  uc_->to_read = {};
  uc_->to_read.HasSchedule = false;
  a = call("GET", "/api/v1/dataset/12/schedule-updates");
  EXPECT_EQ(a.body, Json::parse(R"({"enabled":false,"start_from":null,"interval":null,"schedules":[],)"
                                R"("timezone_offset_minutes":null,"next_fire_time":null})"));
}

// Walks the routes one after another on a single use case, so records carry over from step to
// step; where an old value could mislead, it is reset or a different one is expected.
TEST_F(DatasetRoutes, WhatTheOperationsReceiveAndAnswer) {
  auto a = call("GET", "/api/v1/dataset");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // These are the defaults of a list request without a query: the first 30 rows, internal datasets
  // left out.
  EXPECT_EQ(uc_->list->Offset, 0);
  EXPECT_EQ(uc_->list->Limit, 30);
  EXPECT_FALSE(uc_->list->IncludeInternal);
  EXPECT_EQ(a.body["total"], 41);
  // list items are the stored record (its column form included) and the view's members
  EXPECT_EQ(a.body["rows"][0]["datasource_id"], 4);
  // Columns have two spellings. The list writes the stored form with "Path", while the answer for
  // a single dataset further down writes the client form with "path".
  EXPECT_EQ(a.body["rows"][0]["columns"][0]["Path"], "col_1");
  EXPECT_EQ(a.body["rows"][0]["author"], "A");
  EXPECT_EQ(a.body["rows"][0]["access_right"], 2);

  a = call("GET",
           "/api/v1/dataset?order_by=name&order_direction=DESC&state=1&dataset_type=joined&include_ids=4"
           "&include_ids=9&limit=5&offset=10");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(uc_->list->OrderBy, "name");
  // The number in the query maps straight to the enum: state=1 is Loaded.
  EXPECT_EQ(uc_->list->State, models::DatasetState::Loaded);
  EXPECT_EQ(uc_->list->DatasetType, "joined");
  // A repeated query key collects into one list, in the order given.
  EXPECT_EQ(uc_->list->IncludeIds, (std::vector<std::uint64_t>{4, 9}));

  // one dataset: its keys at the top level in the client form, then the caller's level
  a = call("GET", "/api/v1/dataset/12");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(uc_->get->OrderColumns, dsr::ColumnOrder::Default);
  EXPECT_EQ(a.body["id"], 12);
  EXPECT_EQ(a.body["access_right"], 3);
  EXPECT_EQ(a.body["datasource_type"], "postgres-source");
  // The use case filled the first four of these, so their absence is the work of the client form.
  // "row" is the wrapper used by the edit answer; a single read has no wrapper.
  for (const char* hidden : {"datasource_id", "internal", "owner_id", "search", "row"}) {
    EXPECT_FALSE(a.body.contains(hidden)) << hidden;
  }
  EXPECT_EQ(a.body["columns"][0]["path"], "col_1");
  for (const char* hidden : {"Path", "OwnerId", "Owner", "calculate_id"}) {
    EXPECT_FALSE(a.body["columns"][0].contains(hidden)) << hidden;
  }
  ASSERT_EQ(call("GET", "/api/v1/dataset/12?order_columns=base_type").status, 200);
  EXPECT_EQ(uc_->get->OrderColumns, dsr::ColumnOrder::BaseType);

  // editing trims the name and answers under row; an absent rights list stays absent
  a = call("PUT", "/api/v1/dataset/12", R"({"name":"  north  ","comment":" c ","users":[{"id":3,"access_right":2}]})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(uc_->update->Name, "north");
  EXPECT_EQ(uc_->update->Comment, "c");
  ASSERT_TRUE(uc_->update->Users);
  EXPECT_EQ((*uc_->update->Users)[0].UserId, 3u);
  // The body had no groups key. It must reach the use case as "not given", which is different from
  // an empty list.
  EXPECT_FALSE(uc_->update->Groups);
  EXPECT_EQ(a.body["row"]["name"], "north");

  a = call("POST", "/api/v1/dataset/12/update-data");
  // The use case returns a bare status for this operation, so the handler itself supplies the
  // body.
  EXPECT_EQ(a.body, Json::parse(R"({"status":1})"));

  // The next four calls alternate PUT and POST and so expect apply to go true, false, true, false.
  // A value left over from the call before can never satisfy the next check.
  ASSERT_EQ(call("PUT", "/api/v1/dataset/12/insert", "{}").status, 200);
  EXPECT_EQ(uc_->apply, true);
  auto preview = call("POST", "/api/v1/dataset/12/insert", "{}");
  EXPECT_EQ(uc_->apply, false);
  // An empty result is written as [] and not as null.
  EXPECT_EQ(preview.body["rows"], Json::array());
  ASSERT_EQ(call("PUT", "/api/v1/dataset/12/override", R"({"columns_to_override":{"0":1}})").status, 200);
  EXPECT_EQ(uc_->apply, true);
  ASSERT_EQ(call("POST", "/api/v1/dataset/12/override", "{}").status, 200);
  EXPECT_EQ(uc_->apply, false);

  // The bodies reach the use case member by member.
  ASSERT_EQ(
      call("POST", "/api/v1/dataset/12/insert",
           R"({"internal_dataset_id":9,"permutation_list":[[0,2],[1,0]],"get_columns":true,"limit":5,"offset":3})")
          .status,
      200);
  // Earlier calls with {} have already filled this record, so it is the values below that show
  // this body arrived.
  ASSERT_TRUE(uc_->inserted);
  EXPECT_EQ(uc_->inserted->InternalDatasetId, 9u);
  EXPECT_EQ(uc_->inserted->PermutList, (std::vector<std::vector<int>>{{0, 2}, {1, 0}}));
  EXPECT_TRUE(uc_->inserted->GetColumns);
  EXPECT_EQ(uc_->inserted->Limit, 5u);
  EXPECT_EQ(uc_->inserted->Offset, 3u);
  ASSERT_EQ(call("PUT", "/api/v1/dataset/12/override",
                 R"({"internal_dataset_id":9,"columns_to_override":{"0":1,"2":0},"keep_columns":true})")
                .status,
            200);
  ASSERT_TRUE(uc_->overridden && uc_->overridden->ColumnsToOverride);
  // The map's keys remain text and its values are integers, which is why "x" as a value is refused
  // a few lines below.
  EXPECT_EQ(*uc_->overridden->ColumnsToOverride, (std::map<std::string, int>{{"0", 1}, {"2", 0}}));
  EXPECT_TRUE(uc_->overridden->KeepColumns);
  // Drops the record of the accepted override; without this the check after the refused body would
  // find the old one.
  uc_->overridden.reset();
  ASSERT_EQ(call("POST", "/api/v1/dataset/12/override", R"({"columns_to_override":{"0":"x"}})").status, 400);
  EXPECT_FALSE(uc_->overridden);
  // The two replace-sql routes take datasourceId and sqlString in camel case, next to snake-case
  // keys such as order_by in the same body.
  ASSERT_EQ(call("PUT", "/api/v1/dataset/12/replace-sql", R"({"datasourceId":4,"sqlString":"SELECT 1"})").status, 200);
  ASSERT_TRUE(uc_->replaced);
  EXPECT_EQ(uc_->replaced->DatasourceId, 4u);
  EXPECT_EQ(uc_->replaced->SqlString, "SELECT 1");
  auto sql_preview = call("POST", "/api/v1/dataset/12/replace-sql/preview",
                          R"({"datasourceId":4,"sqlString":"SELECT 1","limit":10,"offset":20,"order_by":"region",)"
                          R"("order_direction":"DESC"})");
  ASSERT_EQ(sql_preview.status, 200) << sql_preview.body.dump();
  ASSERT_TRUE(uc_->previewed);
  EXPECT_EQ(uc_->previewed->Limit, 10);
  EXPECT_EQ(uc_->previewed->Offset, 20);
  EXPECT_EQ(uc_->previewed->OrderBy, "region");
  EXPECT_EQ(uc_->previewed->OrderDirection, "DESC");
  EXPECT_EQ(sql_preview.body["total"], 2);
  EXPECT_EQ(sql_preview.body["rows"], Json::parse(R"([{"0":"north"}])"));
  ASSERT_EQ(sql_preview.body["columns"].size(), 1u);
  EXPECT_EQ(sql_preview.body["columns"][0]["key"], "0");
  EXPECT_EQ(sql_preview.body["columns"][0]["status"], "old");
  // The preview nests each column in its client form, hence the lower-case "path", beside its key
  // and status.
  EXPECT_EQ(sql_preview.body["columns"][0]["column"]["path"], "col_1");

  ASSERT_EQ(call("POST", "/api/v1/dataset/12/lock", R"({"password":"pw-1"})").status, 200);
  EXPECT_EQ(uc_->password, "pw-1");
}

TEST_F(DatasetRoutes, DeletePasswordReachesTheUseCaseAndNoLogLine) {
  auto a = call("DELETE", "/api/v1/dataset?ids=4&ids=5&password=s3cret-Delete-pw");
  EXPECT_EQ(a.status, 200);
  // Null here means that the response had no body, since call() parses nothing in that case.
  EXPECT_TRUE(a.body.is_null());
  EXPECT_EQ(uc_->ids, (std::vector<std::uint64_t>{4, 5}));
  // The delete password comes in the query string, unlike the lock password, which is sent in a
  // JSON body. A logged URL would therefore carry it.
  EXPECT_EQ(uc_->password, "s3cret-Delete-pw");
  // a failing bind is logged too: still no password
  (void)call("DELETE", "/api/v1/dataset?ids=x&password=s3cret-Delete-pw");
  const auto lines = f_->log->lines();
  // Without this lower bound the loop below would pass on an empty log and prove nothing.
  EXPECT_GE(lines.size(), 2u);  // the request log saw both
  // Searches for the beginning of the password rather than all of it, so a line holding a
  // shortened copy fails as well.
  for (const auto& line : lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(DatasetRoutes, PingAnswersStatesAndItsFailure) {
  // Dataset 5 is loading and has local progress (30 of 90); dataset 7 keeps the Loaded state and
  // has no Local part, which must show up as null progress members and not as zeros.
  auto five = uc_->dataset(5);
  five.State = models::DatasetState::Loading;
  five.Local = models::DatasetLocal{};
  five.Local->ProgressType = 1;
  five.Local->ProgressCurrent = 30;
  five.Local->ProgressTotal = 90;
  auto seven = uc_->dataset(7);
  uc_->ping = {five, seven};
  // Id 9 is asked for but the use case does not return it. The answer is an object keyed by id,
  // and 9 is simply absent from it.
  auto a = call("GET", "/api/v1/dataset/ping?ids=5&ids=7&ids=9");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(uc_->ids, (std::vector<std::uint64_t>{5, 7, 9}));
  EXPECT_EQ(a.body,
            Json::parse(R"({"5":{"state":0,"progress_type":1,"progress_current":30,"progress_total":90},)"
                        R"("7":{"state":1,"progress_type":null,"progress_current":null,"progress_total":null}})"));

  // states that cannot be read are an error answer, not a 200 with null
  uc_->ping_fails = true;
  a = call("GET", "/api/v1/dataset/ping?ids=5");
  EXPECT_EQ(a.status, 500) << a.body.dump();
  // The client gets a general message; the use case's own text, which names the repository call,
  // must not appear there.
  EXPECT_EQ(a.body["message"], "internal server error");
}

TEST_F(DatasetRoutes, ShareLinkVisitorsGetTheReadsOnly) {
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/dataset"}, {"GET", "/api/v1/dataset/12"}}) {
    EXPECT_EQ(call(method, path, "", "share").status, 200) << method << " " << path;
  }
  ASSERT_TRUE(uc_->list);
  // The request had no include_ids, so this list was put in on the way to the use case.
  EXPECT_EQ(uc_->list->IncludeIds, (std::vector<std::uint64_t>{1, 12}));  // the list is narrowed to the link's
  // Only the link's datasets (1 and 12 in this stack), and never their schedules.
  EXPECT_EQ(call("GET", "/api/v1/dataset/13", "", "share").status, 403);
  // The dataset belongs to the link and its schedule is refused all the same, with 403 as for a
  // dataset outside the link. The routes in the loop below answer 401 instead.
  EXPECT_EQ(call("GET", "/api/v1/dataset/12/schedule-updates", "", "share").status, 403);
  uc_->ping = {uc_->dataset(12)};
  EXPECT_EQ(call("GET", "/api/v1/dataset/ping?ids=5&ids=12", "", "share").status, 200);
  // A ping with a mixed list is not refused: of 5 and 12, the id outside the link is removed and
  // the rest goes on to the use case.
  EXPECT_EQ(uc_->ids, (std::vector<std::uint64_t>{12}));
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/v1/dataset/12"},
           {"DELETE", "/api/v1/dataset?ids=12"},
           {"POST", "/api/v1/dataset/12/update-data"},
           {"POST", "/api/v1/dataset/12/lock"},
           {"PUT", "/api/v1/dataset/12/schedule-updates"},
           {"PUT", "/api/v1/dataset/12/insert"},
           {"POST", "/api/v1/dataset/12/replace-sql/preview"},
           // the hand-over signs a guest into the analytics product: a visitor never gets it
           {"GET", "/api/v1/dataset/12/redirect"}}) {
    auto a = call(method, path, "{}", "share");
    EXPECT_EQ(a.status, 401) << method << " " << path;
  }
  // Has to run before the signed-in request below, which does reach Redirect and adds it to calls.
  EXPECT_EQ(std::count(uc_->calls.begin(), uc_->calls.end(), "Redirect"), 0);
  auto a = call("GET", "/api/v1/dataset/12/redirect");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["redirect_url"], "http://analytics.test/login?t=1");
  // "nobody" sends neither identity header, so even the plain list is refused with 401.
  EXPECT_EQ(call("GET", "/api/v1/dataset", "", "nobody").status, 401);
}

TEST_F(DatasetRoutes, CreatingAndEditingLocalAndMergedDatasets) {
  struct Case {
    std::string method, path, body, error;
  };
  const std::string comment251(251, 'c');
  // A missing join is a validation error, whereas an empty one is accepted at the end of this
  // test. The case with a blank name and an empty join accordingly reports the name.
  const std::vector<Case> refused = {
      {"POST", "/api/v1/dataset-local", R"({"comment":"c"})", "name"},
      {"POST", "/api/v1/dataset-local", R"({"name":"   "})", "name"},
      {"POST", "/api/v1/dataset-local", R"({"name":"n","comment":")" + comment251 + R"("})", "comment"},
      {"PUT", "/api/v1/dataset-local/0", R"({"name":"n"})", "id"},
      {"POST", "/api/v1/dataset-merge", R"({"name":"m"})", "join"},
      {"POST", "/api/v1/dataset-merge", R"({"name":"m","join":[{"id":4,"name":"t"}]})", "join.0.columns"},
      {"POST", "/api/v1/dataset-merge", R"({"name":" ","join":[]})", "name"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto a = call(c.method, c.path, c.body);
    ASSERT_EQ(a.status, 400) << a.body.dump();
    EXPECT_TRUE(a.body["errors"].contains(c.error)) << a.body.dump();
  }
  // Checked before the accepted requests that follow, since each of those adds a call.
  EXPECT_TRUE(uc_->calls.empty());

  // a local create: what the use case gets, and the rights answered as they were sent
  auto a = call("POST", "/api/v1/dataset-local",
                R"({"name":" towns ","datasource_id":4,"plugin_name":"postgres-source",)"
                R"("fields":[{"id":null,"name":"sql","value":"SELECT 1"}],)"
                R"("columns":[{"name":"id","field_type":"int","base_type":1,"source_path":"id","path":"col_1"}],)"
                R"("users":[{"id":3,"access_right":2}],"groups":[],"progress_type":2,"internal":true})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_TRUE(uc_->local);
  EXPECT_EQ(uc_->local->Name, "towns");
  EXPECT_EQ(uc_->local->DatasourceId, 4u);
  ASSERT_TRUE(uc_->local->Fields);
  EXPECT_EQ((*uc_->local->Fields)[0].Value, "SELECT 1");
  // base_type 1 in the body becomes the enum value Number.
  EXPECT_EQ(uc_->local->Columns[0].BaseType, ::cache_connector::common::ColumnType::Number);
  EXPECT_EQ(uc_->local->ProgressType, 2);
  EXPECT_TRUE(uc_->local->Internal);
  EXPECT_EQ(a.body["datasource_id"], 4);  // the stored record's own keys
  EXPECT_EQ(a.body["columns"][0]["Path"], "col_1");
  // The use case's result holds no rights, so these are the request's own entries, with no "user"
  // member such as the merge answer has.
  EXPECT_EQ(a.body["users"], Json::parse(R"([{"id":3,"access_right":2}])"));
  EXPECT_EQ(a.body["groups"], Json::array());
  // A local create answers the dataset at the top level, unlike the edit of a dataset, which wraps
  // it in row.
  EXPECT_FALSE(a.body.contains("row"));

  // an edit takes the dataset from the path; the load's source settings of the body are not passed on
  a = call("PUT", "/api/v1/dataset-local/41",
           R"({"name":"t2","schedule_time":60,"cron_string":"0 * * * *","datasource_id":9,"fields":[],"columns":[]})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_TRUE(uc_->local_edit);
  EXPECT_EQ(uc_->local_edit->Name, "t2");
  EXPECT_EQ(uc_->local_edit->ScheduleTime, 60);
  EXPECT_EQ(uc_->local_edit->CronString, "0 * * * *");
  EXPECT_FALSE(uc_->local_edit->Users);  // absent: the stored rights stay
  // The body carries no id, so 41 can come from the path alone.
  EXPECT_EQ(a.body["id"], 41);

  // a merge: a long comment is accepted, an empty join is left to the use case, the stored rights answered
  a = call(
      "POST", "/api/v1/dataset-merge",
      R"({"name":"m","comment":")" + std::string(300, 'c') +
          R"(","users":[{"id":5,"access_right":1}],"join":[{"id":4,"name":"t","columns":[{"id":"31","name":"region"}],)"
          R"("join_type":"left","join_table":"4","join_column":"31","foreign_key":"32"}]})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_TRUE(uc_->merge);
  EXPECT_EQ(uc_->merge->Comment.size(), 300u);
  ASSERT_EQ(uc_->merge->Join.size(), 1u);
  // Column ids, like the join's table and key references, are text in a merge request and stay
  // text up to the use case.
  EXPECT_EQ(uc_->merge->Join[0].Columns[0].Id, "31");
  EXPECT_EQ(uc_->merge->Join[0].ForeignKey, "32");
  // The request gave user 5 level 1; the answer shows user 7 with level 3, which is what the use
  // case returned. The user's details were not filled in there and are written as null rather than
  // left out.
  EXPECT_EQ(a.body["users"], Json::parse(R"([{"id":7,"user":null,"access_right":3}])"));
  EXPECT_EQ(call("POST", "/api/v1/dataset-merge", R"({"name":"m","join":[]})").status, 200);
}

}  // namespace
}  // namespace manager::api::http::client_api::dataset
