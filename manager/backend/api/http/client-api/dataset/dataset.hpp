#pragma once
// The client API of existing datasets, under /api/v1/dataset:
//   GET    /dataset                      the caller's datasets (page, order, filters): {rows, total}
//   GET    /dataset/:id                  one dataset with the caller's level and the rights lists
//   GET    /dataset/ping?ids=..          load state and progress per existing dataset: {"<id>": {...}}
//   PUT    /dataset/:id/insert|override  rows of a staging dataset added to / replacing the dataset's
//   POST   /dataset/:id/insert|override  the same as a preview that changes nothing
//   PUT    /dataset/:id/replace-sql      a new source query; POST .../replace-sql/preview its preview
//   DELETE /dataset?ids=..&password=..   several datasets (the password confirms locked ones)
//   PUT    /dataset/:id                  name, comment and rights ({row}); audit record DatasetEdit
//   POST   /dataset/:id/update-data      a reload: {"status": 1}
//   POST   /dataset/:id/lock|unlock      the deletion lock, confirmed by the caller's password
//   GET    /dataset/:id/redirect         the hand-over into the analytics product (signed-in users only)
//   PUT    /dataset/:id/schedule-updates the reload schedule; GET the same shape back with next_fire_time
// Every route binds and validates, builds the caller's user context and calls one use-case operation;
// the handler keeps no state.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/rest-service/record.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/models/dataset.hpp"
#include "manager/backend/internal/use-cases/dataset-use-case/dataset_use_case.hpp"
#include "manager/backend/api/http/helpers/request_user_context.hpp"

namespace manager::api::http::client_api::dataset {

namespace duc = ::manager::internal::use_cases::dataset_use_case;
namespace ar = ::manager::internal::repository::access_rights_repo;

// One user or group right as the dataset forms send it.
struct RequestRight {
  std::uint64_t id = 0;
  std::int64_t access_right = 0;
  static auto fields() {
    using ::tools::rest_service::field;
    return std::make_tuple(field("ID", &RequestRight::id, {.json = "id"}),
                           field("AccessRight", &RequestRight::access_right, {.json = "access_right"}));
  }
};
std::vector<ar::UsersRights> UsersRights(const std::vector<RequestRight>& in);
std::vector<ar::GroupsRights> GroupsRights(const std::vector<RequestRight>& in);
// The rights as they were sent: [{id, access_right}].
nlohmann::ordered_json RightsJson(const std::vector<RequestRight>& in);

// The client API's one-dataset record: the stored record without its data-source id, internal flag,
// owner id and search text, its columns without their owners and calculation ids.
nlohmann::ordered_json ResponseDatasetFromDBModel(const ::manager::internal::models::Dataset& d);
nlohmann::ordered_json ResponseDatasetColumn(const ::manager::internal::models::Column& col);

// The schedule routes' conversions between the request shape and the stored bundle.
struct RequestScheduleUpdateStartFrom {
  std::string date;  // 2006-01-02
  std::string time;  // 15:04
  static auto fields() {
    using ::tools::rest_service::field;
    using R = RequestScheduleUpdateStartFrom;
    return std::make_tuple(field("Date", &R::date, {.json = "date", .binding = "datetime=2006-01-02"}),
                           field("Time", &R::time, {.json = "time", .binding = "datetime=15:04"}));
  }
};
struct RequestScheduleUpdateCronSchedules {
  std::string cron_expression;
  std::int64_t cron_step = 0;
  static auto fields() {
    using ::tools::rest_service::field;
    using R = RequestScheduleUpdateCronSchedules;
    return std::make_tuple(field("CronExpression", &R::cron_expression, {.json = "cron_expression"}),
                           field("CronStep", &R::cron_step, {.json = "cron_step", .binding = "min=1"}));
  }
};
struct RequestScheduleUpdate {
  bool enabled = false;
  std::optional<RequestScheduleUpdateStartFrom> start_from;
  std::int64_t interval = 0;
  std::optional<std::vector<RequestScheduleUpdateCronSchedules>> schedules;
  std::optional<std::int64_t> timezone_offset_minutes;
  static auto fields() {
    using ::tools::rest_service::field;
    using R = RequestScheduleUpdate;
    return std::make_tuple(
        field("Enabled", &R::enabled, {.json = "enabled"}), field("StartFrom", &R::start_from, {.json = "start_from"}),
        field("Interval", &R::interval, {.json = "interval"}),
        field("Schedules", &R::schedules, {.json = "schedules", .binding = "omitempty,dive"}),
        field("TimezoneOffsetMinutes", &R::timezone_offset_minutes, {.json = "timezone_offset_minutes"}));
  }
};
// The bounds of a reload schedule: an interval of at most ten years (in seconds; its nanoseconds fit the
// stored 64 bits many times over) and a cron step of at most a million occurrences.
inline constexpr std::int64_t kMaxScheduleIntervalSeconds = 3650LL * 24 * 3600;
inline constexpr std::int64_t kMaxCronStep = 1'000'000;
// The rules the field tags cannot say: interval and schedules required together when enabled, a
// negative interval or one past its bound, a cron expression the scheduler cannot read, a step past its
// bound, the offset present. Empty: valid.
std::map<std::string, ::tools::server_errors::ValidationErrorField> CheckScheduleUpdate(
    const RequestScheduleUpdate& req);
duc::DatasetUpdateSchedule MakeDatasetUpdateScheduleFromHTTPRequest(std::uint64_t dataset_id,
                                                                    const RequestScheduleUpdate& req);
nlohmann::ordered_json MakeScheduleUpdateHTTPModelFromUseCase(const duc::DatasetUpdateSchedule& s);

class Handler {
 public:
  // Each dependency missing stops start-up with "is nil!". after_answer runs the audit records.
  Handler(std::shared_ptr<::tools::rest_service::Service> rest, std::shared_ptr<duc::Interface> use_case,
          std::shared_ptr<::tools::platform::Executor> after_answer);

  void List(::tools::http::Context& c) const;
  void Get(::tools::http::Context& c) const;
  void PingState(::tools::http::Context& c) const;
  // PUT applies, POST previews.
  void InsertApply(::tools::http::Context& c) const { insert(c, true); }
  void InsertPreview(::tools::http::Context& c) const { insert(c, false); }
  void OverrideApply(::tools::http::Context& c) const { override_rows(c, true); }
  void OverridePreview(::tools::http::Context& c) const { override_rows(c, false); }
  void ReplaceSql(::tools::http::Context& c) const;
  void ReplaceSqlPreview(::tools::http::Context& c) const;
  void DeleteMultiple(::tools::http::Context& c) const;
  void Edit(::tools::http::Context& c) const;
  void UpdateData(::tools::http::Context& c) const;
  void LockDataset(::tools::http::Context& c) const;
  void UnlockDataset(::tools::http::Context& c) const;
  void RedirectToKestroAnal(::tools::http::Context& c) const;
  void ScheduleUpdate(::tools::http::Context& c) const;
  void GetScheduleUpdatesParams(::tools::http::Context& c) const;

 private:
  void insert(::tools::http::Context& c, bool apply) const;
  void override_rows(::tools::http::Context& c, bool apply) const;

  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<duc::Interface> uc_;
  std::shared_ptr<::tools::platform::Executor> after_;
};

using ::manager::api::http::helpers::RequestUserContext;
// Writes an audit record after the answer when the request carries an audit logger.
void Audit(::tools::http::Context& c, ::tools::platform::Executor& after, std::string action,
           std::vector<std::pair<std::string, std::string>> params);

}  // namespace manager::api::http::client_api::dataset
