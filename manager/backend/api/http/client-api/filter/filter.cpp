/*
 * Turns the saved-filter requests into use-case calls and writes the answers as JSON. A request is
 * bound and checked first, a body is then converted to the use case's own type, and the use case
 * runs under the caller's user context; an error at one of these steps is answered at once and
 * ends the request. Changes are written to the audit log after the answer has been set, through an
 * executor shared with the handler.
 */
#include "manager/backend/api/http/client-api/filter/filter.hpp"

#include <algorithm>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/api/http/client-api/dataset/segment/column_object.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/internal/models/visit_json.hpp"
#include "manager/backend/api/http/helpers/request_user_context.hpp"

namespace manager::api::http::client_api::filter {

using ::manager::api::http::helpers::RequestUserContext;

namespace rs = ::tools::rest_service;
namespace se = ::tools::server_errors;
namespace ul = ::tools::logging::user_logger;
namespace uc = ::tools::user_context;
namespace fu = ::manager::internal::use_cases::filter_use_case;
namespace ar = ::manager::internal::repository::access_rights_repo;
namespace models = ::manager::internal::models;
namespace helpers = ::manager::internal::helpers;

namespace {

// The request key under which the authorization step leaves the audit logger.
constexpr const char* kUserLoggerKey = "user_logger";

// An absent list and an empty one count the same, so a date filter with an empty custom_select is
// accepted while a select filter with one is refused.
bool custom_empty(const RequestCreate& r) { return !r.CustomSelect || r.CustomSelect->empty(); }

// Runs as part of binding a RequestCreate, after registration. The type decides which option
// source may be present: none for the plain inputs, exactly one for select and multi.
void check_request(rs::StructLevel& sl) {
  const auto& r = sl.current_as<RequestCreate>();
  const bool custom = !custom_empty(r);
  const bool dataset = r.DatasetSelect.has_value();
  if (r.Type == "input" || r.Type == "number" || r.Type == "search" || r.Type == "date") {
    if (custom) sl.report_error("custom_select", "should-be-none");
    if (dataset) sl.report_error("dataset_select", "should-be-none");
  } else if (r.Type == "select" || r.Type == "multi") {
    // Equal flags mean both sources or neither, so both keys are reported.
    if (custom == dataset) {
      sl.report_error("custom_select", "exactly-one");
      sl.report_error("dataset_select", "exactly-one");
    }
    // This also runs when both sources were sent. An incomplete dataset then reports
    // validate-error under a key that already has exactly-one, and the answer shows the later
    // rule.
    if (dataset) {
      if (!r.DatasetSelect->DatasetId || !r.DatasetSelect->ViewColumnId)
        sl.report_error("dataset_select", "validate-error");
    } else if (custom) {
      if (std::any_of(r.CustomSelect->begin(), r.CustomSelect->end(),
                      [](const CustomSelectionItem& i) { return i.Label.empty(); }))
        sl.report_error("custom_select", "validate-error");
    }
  } else {
    // A missing type lands here too, which is why the answer names bad-type for it and not
    // required.
    sl.report_error("type", "bad-type");
  }
}

::tools::platform::Result<fu::RequestCreate> to_use_case(const RequestCreate& r) {
  fu::RequestCreate out;
  out.Name = r.Name;
  out.Key = r.Key;
  out.Position = r.Position;
  out.Type = r.Type;
  out.SubType = r.SubType;
  out.Action = r.Action;
  // An unset list stays unset and an empty one stays empty: on update the first keeps the stored
  // rights and the second removes them.
  if (r.Users) {
    out.UsersRights.emplace();
    for (const auto& u : *r.Users) out.UsersRights->push_back({.UserId = u.Id, .AccessRight = u.AccessRight});
  }
  if (r.Groups) {
    out.GroupsRights.emplace();
    for (const auto& g : *r.Groups) out.GroupsRights->push_back({.GroupId = g.Id, .AccessRight = g.AccessRight});
  }
  out.HasDefaultValue = r.HasDefaultValue;
  // The value is kept as JSON text, so the string abc is stored with its quotes, and null counts
  // as not sent.
  if (!r.DefaultValue.is_null()) out.DefaultValue = ::tools::types::RawJSON(r.DefaultValue.dump());
  if (r.DatasetSelect) {
    models::FilterDataset d;
    // The struct rule has already required both ids, so the fallback 0 matters only for a caller
    // that skips binding.
    d.DatasetId = r.DatasetSelect->DatasetId.value_or(0);
    d.ViewColumnId = r.DatasetSelect->ViewColumnId.value_or(0);
    d.KeyColumnId = r.DatasetSelect->KeyColumnId;
    d.OrderBy = r.DatasetSelect->OrderBy;
    d.OrderDirection = r.DatasetSelect->OrderDirection;
    // The filters arrive as unchecked JSON and the conversion throws on a wrong shape; catching it
    // here turns it into a bad request.
    try {
      models::from_json(r.DatasetSelect->Filters, d.Filters);
    } catch (const std::exception& e) {
      return std::unexpected(
          se::BadRequest("received unexpected data types", ::tools::platform::Error(e.what())).error());
    }
    out.DatasetSelect = std::move(d);
  }
  if (r.CustomSelect) {
    models::FilterCustomSelect cs;
    for (const auto& i : *r.CustomSelect) cs.Items.push_back({i.Key, i.Label});
    out.CustomSelect = std::move(cs);
  }
  return out;
}

nlohmann::ordered_json rights_json(const auto& rows) {
  // Starting from an array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) out.push_back(r);
  return out;
}

// The filter's keys, then access_right (left out when 0), users and groups.
nlohmann::ordered_json response_row(const models::Filter& f, ar::AccessRight level, nlohmann::ordered_json users,
                                    nlohmann::ordered_json groups) {
  nlohmann::ordered_json row = f;
  if (level != 0) row["access_right"] = level;
  row["users"] = std::move(users);
  row["groups"] = std::move(groups);
  return row;
}

// users and groups of a create or update: the lists as sent (null when not sent).
nlohmann::ordered_json echo(const fu::RequestCreate& r, bool users) {
  // A default-constructed JSON value is null, which tells the client that the list was not part of
  // the request.
  if (users) return r.UsersRights ? rights_json(*r.UsersRights) : nlohmann::ordered_json();
  return r.GroupsRights ? rights_json(*r.GroupsRights) : nlohmann::ordered_json();
}

}  // namespace

void registerRequestStructValidation(rs::Service& rest) { rest.RegisterStructValidation<RequestCreate>(check_request); }

Handler::Handler(std::shared_ptr<rs::Service> rest, std::shared_ptr<fu::Interface> use_case,
                 std::shared_ptr<::tools::platform::Executor> after_answer)
    : rest_(::tools::di::NotNil(std::move(rest))),
      uc_(::tools::di::NotNil(std::move(use_case))),
      after_answer_(::tools::di::NotNil(std::move(after_answer))) {
  // The rule must be registered before the first body is bound, so the constructor does it.
  registerRequestStructValidation(*rest_);
}

// Copies the id and name of each filter along with the action and the logger, so the task needs
// nothing from the request once it runs later. Without a logger, or with no filters, nothing is
// recorded.
void Handler::audit(Context& c, const char* action, const std::vector<models::Filter>& filters) const {
  const auto* logger = c.get_as<ul::UserLogger>(kUserLoggerKey);
  if (logger == nullptr || filters.empty()) return;
  std::vector<std::pair<std::uint64_t, std::string>> records;
  for (const auto& f : filters) records.emplace_back(f.Base.Id, f.Name);
  auto task = [logger = *logger, action = std::string(action), records = std::move(records)] {
    for (const auto& [id, name] : records) logger.Log(action, {{"id", std::to_string(id)}, {"name", name}});
  };
  // A full queue must not lose the records: they are written at once instead.
  if (!after_answer_->try_submit(task)) task();
}

void Handler::List(Context& c) const {
  RequestListParams req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  fu::RequestList q{.Offset = req.Offset,
                    .Limit = req.Limit,
                    .Search = req.Search,
                    .OrderBy = req.OrderBy,
                    .OrderDirection = req.OrderDirection,
                    .IncludeIds = req.IncludeIds};
  auto page = uc_->List(RequestUserContext(c), q);
  if (!page) return rest_->ResponseError(c, page.error());
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  // Unlike response_row, a list row carries access_right whatever its value and has no users or
  // groups.
  for (const auto& r : page->rows) {
    nlohmann::ordered_json row = r.Filter;
    row["access_right"] = r.AccessRight;
    rows.push_back(std::move(row));
  }
  c.json_ordered(200, {{"rows", std::move(rows)}, {"total", page->total}});
}

void Handler::Create(Context& c) const {
  RequestCreate body;
  if (auto st = rest_->Bind(c, body, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto req = to_use_case(body);
  if (!req) return rest_->ResponseError(c, req.error());
  auto f = uc_->Create(RequestUserContext(c), *req);
  if (!f) return rest_->ResponseError(c, f.error());
  // Level 0 leaves access_right out of the row, and the rights lists are echoed from the request,
  // not read back from storage.
  c.json_ordered(200, {{"row", response_row(*f, 0, echo(*req, true), echo(*req, false))}});
  audit(c, "FilterCreate", std::vector<models::Filter>{*f});
}

void Handler::Get(Context& c) const {
  requestId uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto got = uc_->Get(RequestUserContext(c), uri.Id);
  if (!got) return rest_->ResponseError(c, got.error());
  c.json_ordered(
      200,
      {{"row", response_row(got->Filter, got->Rights, rights_json(got->UsersRights), rights_json(got->GroupsRights))}});
}

void Handler::GetAssociatedDataset(Context& c) const {
  RequestUriIDWithDataset uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto d = uc_->GetAssociatedDataset(RequestUserContext(c), uri.RequestId.Id, uri.DatasetId);
  if (!d) return rest_->ResponseError(c, d.error());
  c.json_ordered(200, dataset::segment::DatasetObject(*d));
}

void Handler::Update(Context& c) const {
  requestId uri;
  // The id is bound before the body, so a bad path is answered without looking at the body.
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestCreate body;
  if (auto st = rest_->Bind(c, body, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto req = to_use_case(body);
  if (!req) return rest_->ResponseError(c, req.error());
  auto f = uc_->Update(RequestUserContext(c), uri.Id, *req);
  if (!f) return rest_->ResponseError(c, f.error());
  c.json_ordered(200, {{"row", response_row(*f, 0, echo(*req, true), echo(*req, false))}});
  audit(c, "FilterUpdate", std::vector<models::Filter>{*f});
}

void Handler::Delete(Context& c) const {
  RequestIdsArray req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  auto deleted = uc_->Delete(RequestUserContext(c), req.Ids);
  if (!deleted) return rest_->ResponseError(c, deleted.error());
  // A successful delete has an empty body; the deleted filters are used just for the audit
  // records.
  c.status(200);
  audit(c, "FilterDelete", *deleted);
}

}  // namespace manager::api::http::client_api::filter
