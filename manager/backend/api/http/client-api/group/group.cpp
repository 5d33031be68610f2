/*
 * Translates group requests into use-case calls and their results into JSON answers. Each route
 * binds its input first and returns at the first error, so a refused request neither reaches the
 * use case nor leaves an audit record. Writing routes take ids and names for the audit from the
 * use case's result and hand them over only once the answer is set. Those records go through one
 * background worker shared by all requests of the handler.
 */
#include "manager/backend/api/http/client-api/group/group.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/api/http/helpers/request_user_context.hpp"

namespace manager::api::http::client_api::group {

using ::manager::api::http::helpers::RequestUserContext;

namespace se = ::tools::server_errors;
namespace ul = ::tools::logging::user_logger;
namespace uc = ::tools::user_context;
namespace helpers = ::manager::internal::helpers;
using ::manager::internal::repository::group_repo::QueryParams;

namespace {

// The request key under which the authorization step leaves the audit logger.
constexpr const char* kUserLoggerKey = "user_logger";

}  // namespace

// The queue capacity counts tasks, not records, so a delete of many groups takes one place.
// Rejecting on overflow is what lets audit notice a full queue and write the records itself.
Handler::Handler(std::shared_ptr<::tools::rest_service::Service> rest,
                 std::shared_ptr<::manager::internal::use_cases::group_use_case::Interface> use_case)
    : rest_(::tools::di::NotNil(std::move(rest))),
      uc_(::tools::di::NotNil(std::move(use_case))),
      audit_({.name = "group-audit",
              .threads = 1,
              .queue_capacity = 4096,
              .overflow = ::tools::platform::Executor::Overflow::reject}) {}

// Draining instead of discarding keeps the records of requests that were already answered.
Handler::~Handler() { audit_.stop(::tools::platform::Executor::StopMode::drain); }

void Handler::audit(Context& c, const char* action, std::vector<AuditRecord> records) {
  const auto* logger = c.get_as<ul::UserLogger>(kUserLoggerKey);
  if (logger == nullptr) return;
  // The task owns copies of the logger and the action and takes over the records, since it may run
  // after the request and its context are gone. It is submitted as an lvalue, so it still holds
  // everything if the queue refuses it.
  auto task = [logger = *logger, action = std::string(action), records = std::move(records)] {
    for (const auto& [id, name] : records) logger.Log(action, {{"id", std::to_string(id)}, {"name", name}});
  };
  // A full queue must not lose the records: they are written at once instead.
  if (!audit_.try_submit(task)) task();
}

void Handler::List(Context& c) const {
  // Without parameters the defaults hold, limit 30 and offset 0; limit=300 breaks max=250 and ends
  // in the error answer.
  RequestListParams req;
  if (auto st = rest_->Bind(c, req, ::tools::rest_service::BindKind::Query); !st)
    return rest_->ResponseError(c, st.error());
  QueryParams q;
  q.Limit = req.Limit;
  q.Offset = req.Offset;
  q.OrderBy = req.OrderBy;
  q.OrderDirection = req.OrderDirection;
  q.Name = req.Name;
  q.Comment = req.Comment;
  q.Search = req.Search;
  // An empty id list counts as no filter, so the use case sees either no list or one with at least
  // one id.
  if (req.IncludeIds && !req.IncludeIds->empty()) q.IncludeIds = req.IncludeIds;
  auto page = uc_->ListView(c.ctx(), q);
  // Any failure of the listing is answered as a bad request, while the other routes pass the use
  // case's error on unchanged.
  if (!page) return rest_->ResponseError(c, se::BadRequest("group Handler List ListView failed", page.error()).error());
  // Starting from an explicit array makes an empty page answer [] and not null.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& r : page->rows) rows.push_back(r);
  c.json_ordered(200, {{"rows", std::move(rows)}, {"total", page->total}});
}

void Handler::Get(Context& c) const {
  RequestUri uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto g = uc_->Get(c.ctx(), uri.ID);
  if (!g) return rest_->ResponseError(c, g.error());
  c.json_ordered(200, {{"row", *g}});
}

void Handler::Create(Context& c) {
  RequestCreate req;
  if (auto st = rest_->Bind(c, req, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  // Omitted users and an empty list look the same to the use case.
  auto g = uc_->Create(RequestUserContext(c), req.Name, req.Users.value_or(std::vector<std::uint64_t>{}), req.Comment);
  if (!g) return rest_->ResponseError(c, g.error());
  c.json_ordered(200, {{"row", *g}});
  audit(c, "GroupCreate", {{g->Row.Base.Id, g->Row.Name}});
}

void Handler::Edit(Context& c) {
  // The id is bound before the body, so with both invalid the answer reports the id.
  RequestUri uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestEdit req;
  if (auto st = rest_->Bind(c, req, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  auto g = uc_->Update(RequestUserContext(c), uri.ID, req.Name, req.Users.value_or(std::vector<std::uint64_t>{}),
                       req.Comment);
  if (!g) return rest_->ResponseError(c, g.error());
  c.json_ordered(200, {{"row", *g}});
  audit(c, "GroupEdit", {{g->Row.Base.Id, g->Row.Name}});
}

void Handler::DeleteSingle(Context& c) {
  RequestUri uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  // The use case returns the deleted group, the source of the name for the audit record once the
  // row is gone.
  auto g = uc_->Delete(RequestUserContext(c), uri.ID);
  if (!g) return rest_->ResponseError(c, g.error());
  c.status(200);
  audit(c, "GroupDelete", {{g->Base.Id, g->Name}});
}

void Handler::DeleteMultiple(Context& c) {
  RequestIdsArray req;
  if (auto st = rest_->Bind(c, req, ::tools::rest_service::BindKind::Query); !st)
    return rest_->ResponseError(c, st.error());
  auto groups = uc_->DeleteMulti(RequestUserContext(c), req.Ids);
  if (!groups) return rest_->ResponseError(c, groups.error());
  c.status(200);
  std::vector<AuditRecord> records;
  // Records follow the groups returned, not the ids requested: if groups 4 and 9 come back, two
  // GroupDelete records are written by one task.
  for (const auto& g : *groups) records.emplace_back(g.Base.Id, g.Name);
  audit(c, "GroupDelete", std::move(records));
}

}  // namespace manager::api::http::client_api::group
