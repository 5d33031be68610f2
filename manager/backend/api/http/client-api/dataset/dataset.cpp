// The helpers first: they name ::tools without the leading colons.
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/api/http/client-api/dataset/dataset.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/types/utc_time.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "manager/backend/api/http/client-api/data/data.hpp"
#include "manager/backend/api/http/middleware/middleware.hpp"
#include "manager/backend/pkg/scheduler/triggers/cron.hpp"

namespace manager::api::http::client_api::dataset {

namespace rs = ::tools::rest_service;
namespace se = ::tools::server_errors;
namespace ucx = ::tools::user_context;
namespace ul = ::tools::logging::user_logger;
namespace helpers = ::manager::internal::helpers;
namespace models = ::manager::internal::models;
namespace dsr = ::manager::internal::repository::dataset_repo;
namespace sched = ::manager::pkg::scheduler;
using rs::BindKind;
using rs::field;
using ::tools::http::Context;
using Json = nlohmann::ordered_json;

namespace {

// Audit looks the logger up in the request context under this key. If nothing is stored there as a
// UserLogger, the audit step does nothing.
constexpr const char* kUserLoggerKey = "user_logger";

// Filled by BindUri from the "id" part of the path. The rule gt=0 turns down id 0, so a handler
// that gets past the bind holds a positive id.
struct RequestURI {
  std::uint64_t id = 0;
  static auto fields() {
    return std::make_tuple(field("ID", &RequestURI::id, {.uri = "id", .binding = "required,gt=0"}));
  }
};

// No binding rule sits on the password, so this layer does not judge an empty one; LockDataset and
// UnlockDataset hand it to the use case as bound.
struct RequestPassword {
  std::string password;
  static auto fields() { return std::make_tuple(field("Password", &RequestPassword::password, {.json = "password"})); }
};

// DeleteMultiple binds this from the query, which is why the members carry form names and not json
// ones. At least one id is needed.
struct RequestDelete {
  std::vector<std::uint64_t> ids;
  std::string password;
  static auto fields() {
    return std::make_tuple(field("IDs", &RequestDelete::ids, {.form = "ids", .binding = "required,min=1"}),
                           field("Password", &RequestDelete::password, {.form = "password"}));
  }
};

struct RequestUpdate {
  std::string name;
  std::string comment;
  // Optional on purpose: an absent list and an empty one mean different things to Edit, which
  // copies a list into the use case's request only when the body had it.
  std::optional<std::vector<RequestRight>> groups;
  std::optional<std::vector<RequestRight>> users;
  static auto fields() {
    using R = RequestUpdate;
    return std::make_tuple(field("Name", &R::name, {.json = "name", .binding = "min=1,max=250", .mod = "trim"}),
                           field("Comment", &R::comment, {.json = "comment", .binding = "max=250", .mod = "trim"}),
                           field("Groups", &R::groups, {.json = "groups"}),
                           field("Users", &R::users, {.json = "users"}));
  }
};

struct RequestGetParams {
  // Both "default" and an empty value lead to the default column order, since omitempty lets the
  // empty one through and Get tests for "base_type" alone.
  std::string order_columns = "default";
  static auto fields() {
    return std::make_tuple(field("OrderColumns", &RequestGetParams::order_columns,
                                 {.form = "order_columns", .binding = "omitempty,oneof=default base_type"}));
  }
};

// Without parameters a request gets the first 30 rows. The oneof lists are the sort keys and
// directions let in from the client; List copies them unchanged into the repository's parameters,
// so a new sort key has to be added here as well.
struct RequestListParams {
  std::int64_t offset = 0;
  std::int64_t limit = 30;
  std::string order_by;
  std::string order_direction;
  std::string name;
  std::string search;
  std::optional<std::string> dataset_type;
  // List casts this number straight to DatasetState, so the range 0 to 2 here is what keeps the
  // cast within those values. Widen it together with the enum.
  std::optional<std::int64_t> state;
  std::vector<std::uint64_t> include_ids;
  static auto fields() {
    using R = RequestListParams;
    return std::make_tuple(
        field("Offset", &R::offset, {.form = "offset", .binding = "min=0"}),
        field("Limit", &R::limit, {.form = "limit", .binding = "min=1,max=250"}),
        field("OrderBy", &R::order_by,
              {.form = "order_by",
               .binding = "omitempty,oneof=create_date update_date last_update_data state dataset_type "
                          "datasource_type datasource_name author count name"}),
        field("OrderDirection", &R::order_direction,
              {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}),
        field("Name", &R::name, {.form = "name"}), field("Search", &R::search, {.form = "search"}),
        field("DatasetType", &R::dataset_type, {.form = "dataset_type", .binding = "omitempty,oneof=local joined"}),
        field("State", &R::state, {.form = "state", .binding = "omitempty,min=0,max=2"}),
        field("IncludeIDs", &R::include_ids, {.form = "include_ids"}));
  }
};

struct PingStateRequest {
  // The cap of 250 bounds how many datasets a single state request can ask about; it equals the
  // largest page that List gives out.
  std::vector<std::uint64_t> ids;
  static auto fields() {
    return std::make_tuple(field("IDs", &PingStateRequest::ids, {.form = "ids", .binding = "required,min=1,max=250"}));
  }
};

// The insert and override bodies; the use case's records take them over member by member.
struct InsertRequest {
  std::uint64_t internal_dataset_id = 0;
  // The rule dive,len=2 checks the inner lists: [[0,1],[2,3]] passes, [[0,1,2]] does not. The
  // elements are read as 64-bit numbers and narrowed later by position().
  std::optional<std::vector<std::vector<std::int64_t>>> permutation_list;
  bool get_columns = false;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  static auto fields() {
    using R = InsertRequest;
    return std::make_tuple(
        field("InternalDatasetID", &R::internal_dataset_id, {.json = "internal_dataset_id"}),
        field("PermutationList", &R::permutation_list, {.json = "permutation_list", .binding = "omitempty,dive,len=2"}),
        field("GetColumns", &R::get_columns, {.json = "get_columns"}), field("Limit", &R::limit, {.json = "limit"}),
        field("Offset", &R::offset, {.json = "offset"}));
  }
};
struct OverrideRequest {
  std::uint64_t internal_dataset_id = 0;
  // Kept as raw JSON because its shape is checked by hand: override_rows turns down anything but
  // null or an object, and override_params then looks at the values. A body without the member
  // leaves it null, which is allowed.
  nlohmann::json columns_to_override;
  std::optional<std::vector<std::vector<std::int64_t>>> permutation_list;
  bool keep_columns = false;
  bool get_columns = false;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  static auto fields() {
    using R = OverrideRequest;
    return std::make_tuple(
        field("InternalDatasetID", &R::internal_dataset_id, {.json = "internal_dataset_id"}),
        field("ColumnsToOverride", &R::columns_to_override, {.json = "columns_to_override"}),
        field("PermutationList", &R::permutation_list, {.json = "permutation_list", .binding = "omitempty,dive,len=2"}),
        field("KeepColumns", &R::keep_columns, {.json = "keep_columns"}),
        field("GetColumns", &R::get_columns, {.json = "get_columns"}), field("Limit", &R::limit, {.json = "limit"}),
        field("Offset", &R::offset, {.json = "offset"}));
  }
};

struct RequestReplaceSql {
  // The names on the wire are datasourceId and sqlString here, unlike the snake_case of the other
  // bodies. Clients depend on that spelling, so it cannot be evened out on this side alone.
  std::uint64_t datasource_id = 0;
  std::string sql_string;
  static auto fields() {
    return std::make_tuple(field("DatasourceID", &RequestReplaceSql::datasource_id, {.json = "datasourceId"}),
                           field("SqlString", &RequestReplaceSql::sql_string, {.json = "sqlString"}));
  }
};
// Adds paging and sorting to the body of ReplaceSql. The direction is limited to ASC, DESC or
// empty, while limit, offset and order_by go to the use case as they were bound.
struct RequestReplaceSqlPreview {
  std::uint64_t datasource_id = 0;
  std::string sql_string;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::string order_by;
  std::string order_direction;
  static auto fields() {
    using R = RequestReplaceSqlPreview;
    return std::make_tuple(
        field("DatasourceID", &R::datasource_id, {.json = "datasourceId"}),
        field("SqlString", &R::sql_string, {.json = "sqlString"}), field("Limit", &R::limit, {.json = "limit"}),
        field("Offset", &R::offset, {.json = "offset"}), field("OrderBy", &R::order_by, {.json = "order_by"}),
        field("OrderDirection", &R::order_direction,
              {.json = "order_direction", .binding = "omitempty,oneof=ASC DESC"}));
  }
};

// The use case's insert, override and replacement records are the use case's own; the bound requests map
// onto them here, in one place.
// A position of the request as the use case's int: one out of that range stays out of every dataset's range.
int position(std::int64_t p) {
  // A bare cast would wrap: 4294967297 would become 1, a plausible position of some other column.
  // Clamped, it becomes 2147483647 instead.
  return static_cast<int>(
      std::clamp<std::int64_t>(p, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
// Narrows the bound pairs and keeps their order. Lengths are not checked again, since the len=2
// rule of the request has done that before this runs.
std::vector<std::vector<int>> permutations(const std::optional<std::vector<std::vector<std::int64_t>>>& list) {
  std::vector<std::vector<int>> out;
  // An absent list and an empty one both end up as an empty result, so the use case cannot tell
  // them apart.
  if (!list) return out;
  for (const auto& pair : *list) {
    std::vector<int> p;
    for (auto v : pair) p.push_back(position(v));
    out.push_back(std::move(p));
  }
  return out;
}
duc::InsertParams insert_params(const InsertRequest& r) {
  duc::InsertParams p;
  p.InternalDatasetId = r.internal_dataset_id;
  p.PermutList = permutations(r.permutation_list);
  p.GetColumns = r.get_columns;
  p.Limit = r.limit;
  p.Offset = r.offset;
  return p;
}
// nullopt when `columns_to_override` holds a value that is no integer position.
std::optional<duc::OverrideParams> override_params(const OverrideRequest& r) {
  duc::OverrideParams p;
  p.InternalDatasetId = r.internal_dataset_id;
  // With null the block is skipped and ColumnsToOverride keeps its default; with an empty object
  // it is set to an empty map. The use case can see which of the two was sent.
  if (r.columns_to_override.is_object()) {
    std::map<std::string, int> positions;
    for (const auto& [target, source] : r.columns_to_override.items()) {
      // One bad value gives up the whole request, so nothing is overridden from a half-read map.
      // The test is on the JSON type: 2 passes, while 2.0, "2", true and null fail.
      if (!source.is_number_integer()) return std::nullopt;
      positions[target] = position(source.get<std::int64_t>());
    }
    p.ColumnsToOverride = std::move(positions);
  }
  p.PermutList = permutations(r.permutation_list);
  p.KeepColumns = r.keep_columns;
  p.GetColumns = r.get_columns;
  p.Limit = r.limit;
  p.Offset = r.offset;
  return p;
}
duc::RequestReplaceSql replace_params(const RequestReplaceSql& r) {
  // Designated initializers must follow the order in which the target struct declares its members,
  // so a reordering there has to be repeated here and in preview_params.
  return {.DatasourceId = r.datasource_id, .SqlString = r.sql_string};
}
duc::RequestReplaceSqlPreview preview_params(const RequestReplaceSqlPreview& r) {
  return {.DatasourceId = r.datasource_id,
          .SqlString = r.sql_string,
          .Limit = r.limit,
          .Offset = r.offset,
          .OrderBy = r.order_by,
          .OrderDirection = r.order_direction};
}
// Insert and override answer in the same form, built by the data API's converter, so a change to
// that converter shows in both of them.
Json data_answer(const duc::ReturnScheme& r) { return client_api::data::ResponseDatasetDataFromAggregationResult(r); }

template <class T>
Json list_json(const std::vector<T>& items) {
  // Starting from an explicit array matters for an empty vector: it is answered as [], whereas a
  // default-constructed Json would be null.
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

// "2006-01-02 15:04" read as UTC.
std::optional<sched::Time> parse_local(const std::string& date, const std::string& time) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  // All three date parts and both time parts must be read, or there is no result. The widths cap
  // the digits taken for each part, four for the year and two for the others.
  if (std::sscanf(date.c_str(), "%4d-%2d-%2d", &y, &mo, &d) != 3 ||
      std::sscanf(time.c_str(), "%2d:%2d", &h, &mi) != 2) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // The pattern alone lets impossible dates through: 2024-02-30 scans well, but ok() is false for
  // it because February 2024 has 29 days.
  if (!ymd.ok()) return std::nullopt;
  // Days, hours and minutes are summed first and then widened to nanoseconds. No time zone is
  // applied here; the caller shifts the result by the client's offset.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::sys_days(ymd) + std::chrono::hours(h) +
                                                                std::chrono::minutes(mi));
}

}  // namespace

// Turns the bound rights into the access-rights rows for users. Order and duplicates are kept as
// sent, and an empty input gives an empty list, not an error.
std::vector<ar::UsersRights> UsersRights(const std::vector<RequestRight>& in) {
  std::vector<ar::UsersRights> out;
  for (const auto& r : in) {
    ar::UsersRights row;
    row.UserId = r.id;
    row.AccessRight = r.access_right;
    out.push_back(std::move(row));
  }
  return out;
}

// The counterpart for groups. It differs only in the row type and in writing the id to GroupId, so
// the two conversions should be changed together.
std::vector<ar::GroupsRights> GroupsRights(const std::vector<RequestRight>& in) {
  std::vector<ar::GroupsRights> out;
  for (const auto& r : in) {
    ar::GroupsRights row;
    row.GroupId = r.id;
    row.AccessRight = r.access_right;
    out.push_back(std::move(row));
  }
  return out;
}

// Gives one object per right in the order of the input, and [] when there are none.
Json RightsJson(const std::vector<RequestRight>& in) {
  Json out = Json::array();
  for (const auto& r : in) out.push_back({{"id", r.id}, {"access_right", r.access_right}});
  return out;
}

Json ResponseDatasetColumn(const models::Column& col) {
  Json stored = col;  // the stored form; the client form renames and drops members
  // The order of this list is the order the client receives, as Json is the ordered variant. The
  // lookups into `stored` must match the spelling of the model's own JSON form, where some names
  // are capitalised ("Path", "HasIndex") and some are not ("calculate").
  return Json{
      {"id", stored["id"]},       {"create_date", stored["create_date"]}, {"update_date", stored["update_date"]},
      {"name", col.Name},         {"field_type", col.FieldType},          {"base_type", stored["base_type"]},
      {"path", stored["Path"]},   {"source_path", stored["SourcePath"]},  {"has_index", stored["HasIndex"]},
      {"order", stored["Order"]}, {"formatter", stored["Formatter"]},     {"calculate", stored["calculate"]}};
}

// What a share-link visitor is not shown of a dataset of the link: its source settings (a query text), its
// data source, and the people behind it (the owner, whoever holds its lock, the users and groups it is
// shared with, with their e-mails).
void ForShareVisitor(Json& dataset) {
  // Members are blanked and not erased, so the answer keeps its shape for the client. The
  // contains() test keeps the function from adding keys, since List and Get pass in objects built
  // in different ways.
  for (const char* key : {"fields", "datasource", "owner", "lock"}) {
    if (dataset.contains(key)) dataset[key] = nullptr;
  }
  // These are lists, so they are emptied to [] where the single values above become null; a client
  // that loops over them needs no special case.
  for (const char* key : {"users", "groups"}) {
    if (dataset.contains(key)) dataset[key] = Json::array();
  }
}

Json ResponseDatasetFromDBModel(const models::Dataset& d) {
  // The const matters: operator[] on a const Json does not create a missing key, it requires the
  // key to exist. A name added to the lists below must therefore be one that the model's JSON form
  // writes.
  const Json stored = d;
  Json out;
  for (const char* key : {"id", "create_date", "update_date", "last_update_data", "name", "comment", "state", "type",
                          "error_message", "join", "local_id", "local", "fields", "datasource"}) {
    out[key] = stored[key];
  }
  // The columns are rendered one by one because their client form differs from the stored one;
  // copying stored columns would expose the stored names.
  Json columns = Json::array();
  for (const auto& c : d.Columns) columns.push_back(ResponseDatasetColumn(c));
  out["columns"] = std::move(columns);
  // These follow the columns only to fix the order of keys in the answer. Users, groups and access
  // rights are not part of the model's form here; Get adds them afterwards.
  for (const char* key : {"owner", "lock", "metadata", "data_access_restriction"}) out[key] = stored[key];
  return out;
}

std::map<std::string, se::ValidationErrorField> CheckScheduleUpdate(const RequestScheduleUpdate& req) {
  // Problems are collected and not returned at the first one, so the client sees them together. An
  // empty map means the request is accepted.
  std::map<std::string, se::ValidationErrorField> errs;
  // The path is the map key and also ends the qualified field name. emplace keeps the first error
  // for a path, so the order of the checks decides which one is reported if two share a path.
  auto add = [&errs](std::string path, std::string key, std::string condition = {}) {
    errs.emplace(path, se::ValidationErrorField{"RequestScheduleUpdate." + path, std::move(key), std::move(condition)});
  };
  const bool no_schedules = !req.schedules || req.schedules->empty();
  // An enabled schedule needs something to fire it. With interval 0 and no schedules member, both
  // interval and schedules are reported; with an empty schedules list only interval is, because
  // the second test asks whether the member is there at all.
  if (req.enabled && req.interval == 0 && no_schedules) add("interval", "required_if", "Enabled true");
  if (req.enabled && req.interval == 0 && !req.schedules) add("schedules", "required_if", "Enabled true");
  // A negative interval would be stored with every fire time in the past: it never falls due.
  if (req.interval < 0) add("interval", "gte", "0");
  // MakeDatasetUpdateScheduleFromHTTPRequest multiplies the interval by 1,000,000,000. A signed
  // 64-bit nanosecond count ends near 9,223,372,036 seconds, so the maximum must stay below that.
  if (req.interval > kMaxScheduleIntervalSeconds) add("interval", "lte", std::to_string(kMaxScheduleIntervalSeconds));
  // The offset is optional so that 0, a client on UTC, can be told from an offset that was not
  // sent.
  if (!req.timezone_offset_minutes) add("timezone_offset_minutes", "required");
  if (req.schedules) {
    for (std::size_t i = 0; i < req.schedules->size(); ++i) {
      const auto& s = (*req.schedules)[i];
      // The expression is only tried out here and the parsed form is dropped. The index goes into
      // the path, so a bad third entry is reported as schedules.2.cron_expression.
      if (!sched::triggers::CronExpression::Parse(s.cron_expression)) {
        add(fmt::format("schedules.{}.cron_expression", i), "cron");
      }
      // The step is later narrowed to int, so this upper limit has to be checked before the jobs
      // are built.
      if (s.cron_step > kMaxCronStep)
        add(fmt::format("schedules.{}.cron_step", i), "lte", std::to_string(kMaxCronStep));
    }
  }
  return errs;
}

duc::DatasetUpdateSchedule MakeDatasetUpdateScheduleFromHTTPRequest(std::uint64_t dataset_id,
                                                                    const RequestScheduleUpdate& req) {
  // CheckScheduleUpdate refuses a missing offset, so the fallback to 0 counts only for a caller
  // that has not run it.
  const int offset = static_cast<int>(req.timezone_offset_minutes.value_or(0));
  std::optional<sched::Time> start;
  if (req.start_from) {
    // The offset is what must be added to local time to reach UTC. For a client three hours ahead
    // it is -180: a start of 10:00 becomes 07:00 UTC. Text that cannot be parsed leaves the start
    // empty, as if none had been given.
    if (auto t = parse_local(req.start_from->date, req.start_from->time)) start = *t + std::chrono::minutes(offset);
  }
  duc::DatasetUpdateSchedule out;
  // The dataset id is written twice, in the schedule record and in the bundle around it; both must
  // name the same dataset.
  out.DatasetSchedule.DatasetID = dataset_id;
  out.DatasetSchedule.Enabled = req.enabled;
  out.DatasetSchedule.StartFrom = start;
  out.DatasetSchedule.TimezoneOffsetMinutes = offset;
  out.DatasetID = dataset_id;
  // Holds what interval and cron jobs have in common. They share the enabled flag, the start and
  // the offset of the schedule, so one request cannot yield jobs that disagree on them.
  auto job = [&](const char* trigger) {
    sched::ScheduledJobAttributes j;
    j.Enabled = req.enabled;
    j.SchedulerTrigger = trigger;
    j.FromTime = start;
    j.SavedTimezoneOffsetMinutes = offset;
    j.CronTriggerStep = 0;
    return j;
  };
  // Interval and cron jobs do not exclude each other: an interval of 90 with two cron entries
  // gives three jobs, the first with 90,000,000,000 ns. An interval of 0 means no interval job.
  if (req.interval != 0) {
    auto j = job("interval");
    j.IntervalTriggerNS = req.interval * 1'000'000'000;
    out.ScheduledJobs.push_back(std::move(j));
  }
  if (req.schedules) {
    for (const auto& s : *req.schedules) {
      auto j = job("cron");
      // The expression is stored as the client sent it; the offset travels next to it in
      // SavedTimezoneOffsetMinutes and is not worked into the text.
      j.CronTriggerCronExpressionWithTzOffset = s.cron_expression;
      j.CronTriggerStep = static_cast<int>(s.cron_step);
      out.ScheduledJobs.push_back(std::move(j));
    }
  }
  return out;
}

Json MakeScheduleUpdateHTTPModelFromUseCase(const duc::DatasetUpdateSchedule& s) {
  // The answer starts with its full set of keys, so a dataset without a schedule gets the same
  // shape with disabled, null and empty values.
  Json out{{"enabled", false},
           {"start_from", nullptr},
           {"interval", nullptr},
           {"schedules", Json::array()},
           {"timezone_offset_minutes", nullptr},
           {"next_fire_time", nullptr}};
  if (s.HasSchedule) {
    const auto& rec = s.DatasetSchedule;
    out["enabled"] = rec.Enabled;
    // A missing start and a stored zero time are both answered as null, so the client never gets a
    // made-up date for "no start".
    const bool zero = !rec.StartFrom || ::tools::types::UTCTime(*rec.StartFrom).is_zero();
    if (!zero) {
      // Undoes the shift made on saving: 07:00 UTC with offset -180 becomes 10:00 again. Seconds
      // are cut off, as the client form has minutes only.
      const auto local =
          std::chrono::floor<std::chrono::minutes>(*rec.StartFrom) - std::chrono::minutes(rec.TimezoneOffsetMinutes);
      // floor and not a plain cast, which would round towards zero: for times before 1970 that
      // would pick the following day and make `local - day` negative.
      const auto day = std::chrono::floor<std::chrono::days>(local);
      const std::chrono::year_month_day ymd{day};
      const std::chrono::hh_mm_ss hms{local - day};
      out["start_from"] =
          Json{{"date", fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()))},
               {"time", fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count())}};
    }
    out["timezone_offset_minutes"] = rec.TimezoneOffsetMinutes;
    if (s.NextFireTime) out["next_fire_time"] = ::tools::types::UTCTime(*s.NextFireTime);
  }
  // Jobs are split by the trigger names that MakeDatasetUpdateScheduleFromHTTPRequest writes; a
  // job with another trigger is left out of the answer. The strings in the two functions have to
  // stay the same.
  for (const auto& j : s.ScheduledJobs) {
    if (j.SchedulerTrigger == "cron") {
      out["schedules"].push_back(
          {{"cron_expression", j.CronTriggerCronExpressionWithTzOffset}, {"cron_step", j.CronTriggerStep}});
    } else if (j.SchedulerTrigger == "interval") {
      // Back from nanoseconds to whole seconds. The answer has room for one interval, so with
      // several interval jobs the last would win; the saving side creates at most one.
      out["interval"] = j.IntervalTriggerNS / 1'000'000'000;
    }
  }
  return out;
}

// Queues the entry on the given executor, so the request does not wait for the log call. The
// action and its parameters are taken by value and moved into the task.
void Audit(Context& c, ::tools::platform::Executor& after, std::string action,
           std::vector<std::pair<std::string, std::string>> params) {
  const auto* logger = c.get_as<ul::UserLogger>(kUserLoggerKey);
  // A request without a logger in its context is served normally and simply leaves no audit entry.
  if (logger == nullptr) return;
  (void)after.try_submit([log = *logger, action = std::move(action), params = std::move(params)] {
    // Runs later, perhaps after the request has ended, so the task works on its own copy of the
    // logger and must not touch the context. The result of try_submit is discarded: an entry the
    // executor refuses is lost without affecting the answer.
    std::vector<ul::AuditParam> ps;
    for (const auto& [k, v] : params) ps.push_back({k, v});
    log.Log(action, ps);
  });
}

// The methods use these three dependencies without null checks of their own, so NotNil has to stay
// on each of them. Sharing ownership keeps them alive as long as the handler.
Handler::Handler(std::shared_ptr<rs::Service> rest, std::shared_ptr<duc::Interface> use_case,
                 std::shared_ptr<::tools::platform::Executor> after_answer)
    : rest_(::tools::di::NotNil(std::move(rest))),
      uc_(::tools::di::NotNil(std::move(use_case))),
      after_(::tools::di::NotNil(std::move(after_answer))) {}

void Handler::List(Context& c) const {
  RequestListParams q;
  if (auto st = rest_->Bind(c, q, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  dsr::ListViewParams p;
  p.Offset = q.offset;
  p.Limit = q.limit;
  p.OrderBy = q.order_by;
  p.OrderDirection = q.order_direction;
  p.Name = q.name;
  p.Search = q.search;
  if (q.state) p.State = static_cast<models::DatasetState>(*q.state);
  // An empty dataset_type passes the binding because of omitempty. It is dropped here so that it
  // means "no filter" and not "type equal to the empty string".
  if (q.dataset_type && !q.dataset_type->empty()) p.DatasetType = q.dataset_type;
  p.IncludeIds = q.include_ids;
  p.IncludeInternal = false;
  // A share-link visitor lists the link's datasets only (those the request names, when it names some).
  const auto* shared = middleware::SharedDatasets(c);
  // Narrows the list to the overlap of link and request. With a link to 3 and 5, a request for 5
  // and 9 keeps 5, and a request naming no ids gets 3 and 5.
  if (shared) {
    std::vector<std::uint64_t> ids;
    for (auto id : *shared) {
      if (p.IncludeIds.empty() || std::find(p.IncludeIds.begin(), p.IncludeIds.end(), id) != p.IncludeIds.end()) {
        ids.push_back(id);
      }
    }
    // Must answer here and not go on: an empty IncludeIds looks the same as a request that names
    // no ids, and so would no longer carry the link's limit.
    if (ids.empty()) return c.json_ordered(200, {{"rows", Json::array()}, {"total", 0}});
    p.IncludeIds = std::move(ids);
  }
  auto r = uc_->ListView(RequestUserContext(c), std::move(p));
  if (!r) return rest_->ResponseError(c, r.error());
  Json rows = Json::array();
  for (const auto& row : r->Rows) {
    Json j = row.View;
    j["access_right"] = row.AccessRight;
    // Applied to each row after the conversion, when the members to blank are present. The access
    // right stays visible.
    if (shared) ForShareVisitor(j);
    rows.push_back(std::move(j));
  }
  c.json_ordered(200, {{"rows", std::move(rows)}, {"total", r->Total}});
}

void Handler::Get(Context& c) const {
  RequestURI uri;
  RequestGetParams q;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, q, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  duc::GetParams params;
  // Anything but "base_type" falls back to the default order; the binding rule has already refused
  // unknown values.
  params.OrderColumns = q.order_columns == "base_type" ? dsr::ColumnOrder::BaseType : dsr::ColumnOrder::Default;
  auto r = uc_->Get(RequestUserContext(c), uri.id, params);
  if (!r) return rest_->ResponseError(c, r.error());
  Json body = ResponseDatasetFromDBModel(r->View.Dataset);
  body["access_right"] = r->AccessRight;
  body["users"] = list_json(r->UsersRights);
  body["groups"] = list_json(r->GroupsRights);
  body["datasource_type"] = r->View.DatasourceType;
  // Has to come after users and groups are set above, otherwise the full lists would be written
  // over the emptied ones.
  if (middleware::SharedDatasets(c)) ForShareVisitor(body);
  c.json_ordered(200, body);
}

void Handler::PingState(Context& c) const {
  PingStateRequest q;
  if (auto st = rest_->Bind(c, q, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  // The use case answers only the datasets the caller may read.
  // A share-link visitor learns the states of the link's datasets only.
  if (const auto* shared = middleware::SharedDatasets(c)) {
    // Foreign ids are dropped silently and not refused, so the answer does not tell the visitor
    // which of them exist.
    std::erase_if(q.ids, [shared](std::uint64_t id) { return !shared->contains(id); });
    // The binding asked for at least one id, so an empty list here means that the filter removed
    // them all. The answer is then an empty object, and the use case is not asked.
    if (q.ids.empty()) return c.json_ordered(200, Json::object());
  }
  auto r = uc_->PingState(RequestUserContext(c), {.Ids = q.ids});
  // A failed read is answered as the error it is, never as a body of null.
  if (!r) return rest_->ResponseError(c, r.error());
  // The result is keyed by dataset id, as in "7": {"state": 1, ...}. A requested id that the use
  // case leaves out has no key, and clients have to expect that.
  Json out = Json::object();
  for (const auto& d : *r) {
    Json state{{"state", static_cast<std::int64_t>(d.State)},
               {"progress_type", nullptr},
               {"progress_current", nullptr},
               {"progress_total", nullptr}};
    // The progress keys are present in each entry and stay null for a dataset without a Local
    // part.
    if (d.Local) {
      state["progress_type"] = d.Local->ProgressType;
      state["progress_current"] = d.Local->ProgressCurrent;
      state["progress_total"] = d.Local->ProgressTotal;
    }
    out[std::to_string(d.Base.Id)] = std::move(state);
  }
  c.json_ordered(200, out);
}

// Shared body of the insert endpoints. `apply` goes to the use case untouched and is the only
// thing that tells the variants apart, so binding and answer stay the same for them.
void Handler::insert(Context& c, bool apply) const {
  RequestURI uri;
  InsertRequest body;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, body, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto r = uc_->InsertData(RequestUserContext(c), uri.id, insert_params(body), apply);
  if (!r) return rest_->ResponseError(c, r.error());
  c.json_ordered(200, data_answer(*r));
}

void Handler::override_rows(Context& c, bool apply) const {
  RequestURI uri;
  OverrideRequest body;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, body, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  // override_params skips a value that is not an object, so a list or a string would pass there as
  // "no columns to override". This check turns it into an error first.
  if (!body.columns_to_override.is_null() && !body.columns_to_override.is_object()) {
    return rest_->ResponseError(c, se::BadRequest("received unexpected data types").error());
  }
  auto params = override_params(body);
  // An object with a non-integer value ends here, with the same message as a wrong outer type.
  if (!params) return rest_->ResponseError(c, se::BadRequest("received unexpected data types").error());
  auto r = uc_->OverrideData(RequestUserContext(c), uri.id, *params, apply);
  if (!r) return rest_->ResponseError(c, r.error());
  c.json_ordered(200, data_answer(*r));
}

void Handler::ReplaceSql(Context& c) const {
  RequestURI uri;
  RequestReplaceSql body;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, body, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto r = uc_->ReplaceSql(RequestUserContext(c), uri.id, replace_params(body));
  if (!r) return rest_->ResponseError(c, r.error());
  // The dataset goes under "row", as in Edit, and in the client form without the users, groups and
  // access right that Get adds.
  c.json_ordered(200, {{"row", ResponseDatasetFromDBModel(*r)}});
}

namespace {
// Each column change carries its key and status beside the column in the same client form as Get
// uses. Both lists start as arrays, so a preview without changes or rows answers [] and not null.
Json preview_answer(const duc::ResponseReplaceSqlPreview& r) {
  Json columns = Json::array();
  for (const auto& change : r.ColumnChanges) {
    columns.push_back(
        {{"key", change.Key}, {"status", change.Status}, {"column", ResponseDatasetColumn(change.Column)}});
  }
  Json rows = Json::array();
  for (const auto& row : r.Rows) rows.push_back(row);
  return Json{{"total", r.Total}, {"columns", std::move(columns)}, {"rows", std::move(rows)}};
}
}  // namespace

void Handler::ReplaceSqlPreview(Context& c) const {
  RequestURI uri;
  RequestReplaceSqlPreview body;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, body, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto r = uc_->ReplaceSqlPreview(RequestUserContext(c), uri.id, preview_params(body));
  if (!r) return rest_->ResponseError(c, r.error());
  c.json_ordered(200, preview_answer(*r));
}

void Handler::DeleteMultiple(Context& c) const {
  RequestDelete q;
  if (auto st = rest_->Bind(c, q, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  // The ids go to the use case in one call and one result comes back for the set, so the answer
  // does not say which dataset caused a failure.
  auto st = uc_->Delete(RequestUserContext(c), q.ids, q.password);
  if (!st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

void Handler::Edit(Context& c) const {
  RequestURI uri;
  RequestUpdate body;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, body, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  duc::RequestUpdate req;
  req.Name = body.name;
  req.Comment = body.comment;
  // Only lists found in the body are set. A body without groups leaves req.Groups unset, while
  // "groups": [] sets an empty list.
  if (body.groups) req.Groups = GroupsRights(*body.groups);
  if (body.users) req.Users = UsersRights(*body.users);
  auto r = uc_->Update(RequestUserContext(c), uri.id, req);
  if (!r) return rest_->ResponseError(c, r.error());
  c.json_ordered(200, {{"row", ResponseDatasetFromDBModel(*r)}});
  // Reached only after a successful update, so failed edits leave no entry. The name logged is the
  // one the use case returned, not the text of the request.
  Audit(c, *after_, "DatasetEdit", {{"id", std::to_string(uri.id)}, {"name", r->Name}});
}

void Handler::UpdateData(Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto st = uc_->UpdateData(RequestUserContext(c), uri.id);
  if (!st) return rest_->ResponseError(c, st.error());
  c.json_ordered(200, {{"status", 1}});
}

void Handler::LockDataset(Context& c) const {
  RequestURI uri;
  RequestPassword body;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, body, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto st = uc_->Lock(RequestUserContext(c), uri.id, body.password);
  if (!st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

void Handler::UnlockDataset(Context& c) const {
  RequestURI uri;
  RequestPassword body;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, body, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto st = uc_->Unlock(RequestUserContext(c), uri.id, body.password);
  if (!st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

void Handler::RedirectToKestroAnal(Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto r = uc_->Redirect(RequestUserContext(c), uri.id);
  if (!r) return rest_->ResponseError(c, r.error());
  // The target is answered as JSON with status 200, not as an HTTP redirect, so the client has to
  // open the URL itself.
  c.json_ordered(200, {{"redirect_url", *r}});
}

void Handler::ScheduleUpdate(Context& c) const {
  RequestURI uri;
  RequestScheduleUpdate body;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, body, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  // Must run before the bundle is built: that step fills in a missing offset with 0 and narrows
  // numbers without reporting anything, so errors can be told to the client only here.
  if (auto errs = CheckScheduleUpdate(body); !errs.empty()) {
    return rest_->ResponseError(c, se::ValidationError(std::move(errs)).error());
  }
  auto bundle = MakeDatasetUpdateScheduleFromHTTPRequest(uri.id, body);
  auto st = uc_->ScheduleUpdateData(RequestUserContext(c), bundle);
  if (!st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

void Handler::GetScheduleUpdatesParams(Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto r = uc_->GetScheduleUpdateInfo(RequestUserContext(c), uri.id);
  if (!r) return rest_->ResponseError(c, r.error());
  // Gives back the form that ScheduleUpdate accepts, with next_fire_time added, so a client can
  // edit the answer and send it again.
  c.json_ordered(200, MakeScheduleUpdateHTTPModelFromUseCase(*r));
}

}  // namespace manager::api::http::client_api::dataset
