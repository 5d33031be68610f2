/*
 * Turns module requests into calls on the dataset repository, the rights service and the query
 * service, and writes the outcome as JSON. The request structs describe their input through
 * fields(), which the rest service uses for binding. A handler binds first, then loads the named
 * user's snapshot where a user matters, wraps it in a UserContext and passes that on to the
 * service. The first step that fails answers the error and returns, so later steps may rely on the
 * earlier ones. Handlers keep nothing between requests except the shared dependencies.
 */
#include "manager/backend/api/http/module-api/dataset/dataset.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/backend/cache-connector/common/value.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace manager::api::http::module_api::dataset {

namespace rs = ::tools::rest_service;
namespace se = ::tools::server_errors;
namespace ucx = ::tools::user_context;
namespace ar = ::manager::internal::repository::access_rights_repo;
namespace dsr = ::manager::internal::repository::dataset_repo;
namespace dsq = ::manager::internal::services::dataset_service;
using rs::field;
using ::tools::http::Context;
using Json = nlohmann::ordered_json;

namespace {

// Snapshots are asked for under this name whichever module is calling, since the dataset rights
// checked here are the manager's.
constexpr const char* kModuleName = "manager";

// No field has a binding rule, so each may be absent: an absent user_id stays nullopt and makes
// ListDatasets skip the rights lookup.
struct RequestList {
  std::string search;
  std::vector<std::uint64_t> ids;
  std::optional<std::uint64_t> user_id;
  static auto fields() {
    return std::make_tuple(field("Search", &RequestList::search, {.form = "search"}),
                           field("IDs", &RequestList::ids, {.form = "ids"}),
                           field("UserID", &RequestList::user_id, {.form = "user_id"}));
  }
};

// The id has no range rule, so 0 passes binding and is left to the repository or the rights check.
struct RequestDataset {
  std::uint64_t id = 0;
  static auto fields() { return std::make_tuple(field("ID", &RequestDataset::id, {.uri = "id"})); }
};

// Of the access snapshot in the body only the user is taken; its rights are the manager's to know.
struct RequestCheckAccess {
  // Optional, so that a body without it still binds; DatasetCheckAccess then refuses a missing id
  // and 0 alike with 403.
  std::optional<std::uint64_t> user_id;
  static auto fields() { return std::make_tuple(field("UserID", &RequestCheckAccess::user_id, {.json = "user_id"})); }
};

// The rule on user_id is applied by Bind, so GetData turns down a missing or zero user before it
// reads the query scheme.
struct RequestUser {
  std::uint64_t user_id = 0;
  static auto fields() {
    return std::make_tuple(field("UserID", &RequestUser::user_id, {.json = "user_id", .binding = "required,gt=0"}));
  }
};

// The user's snapshot for this module, or the error answered already.
std::shared_ptr<ucx::UserAccessInfo> snapshot_of(Context& c, rs::Service& rest,
                                                 internal::services::access_control_service::Service& access,
                                                 std::uint64_t user_id) {
  // A failed lookup may come without an error of its own, hence the fallback text. A null return
  // means the reply is already written: callers must return at once and write nothing more.
  auto r = access.GetUserAccessInfo(c.ctx(), kModuleName, user_id);
  if (!r.ok()) {
    rest.ResponseError(c,
                       r.error ? *r.error : ::tools::platform::Error("access_control GetUserAccessInfo: no snapshot"));
    return nullptr;
  }
  return r.info;
}

// What a failed option tells its caller: a user-facing message, else the generic one.
std::string option_error_text(const ::tools::platform::Error& e) {
  // Only a service error has a message meant for users. Forbidden("not enough access rights")
  // gives that text, while a plain Error gives the generic one and its own text stays out of the
  // reply.
  if (const auto* s = se::find_service_error(e)) return s->Message;
  return "internal server error";
}

// Members are written only when there is something to tell, so a result holding just an error
// becomes {"error": "..."}. Readers must expect "rows" to be missing, not empty, when a plain
// query found nothing.
Json result_json(const dsq::ReturnScheme& r) {
  Json j = Json::object();
  // A pivot result takes the place of plain rows; if both are set, the plain rows are not written.
  if (r.pivot_rows) {
    j["rows"] = *r.pivot_rows;
  } else if (!r.rows.empty()) {
    Json rows = Json::array();
    for (const auto& row : r.rows) {
      Json m = Json::object();
      for (const auto& [k, v] : row) m[k] = ::cache_connector::common::value_to_json(v);
      rows.push_back(std::move(m));
    }
    j["rows"] = std::move(rows);
  }
  // Tests for presence, not for size, so a total of 0 is still written.
  if (r.total) j["total"] = *r.total;
  if (!r.columns.empty()) {
    Json cols = Json::array();
    for (const auto& k : r.columns) {
      Json one;
      ::tools::json::to_json(one, k);  // the stored column form
      cols.push_back(std::move(one));
    }
    j["columns"] = std::move(cols);
  }
  if (r.dataset) j["dataset"] = *r.dataset;
  if (r.error) j["error"] = option_error_text(*r.error);
  return j;
}

// The body as an object, else the 400 "received unexpected data types".
::tools::platform::Result<nlohmann::json> body_object(const Context& c) {
  // Two failures end in the same 400: text that doesn't parse throws and is caught, and valid JSON
  // of another kind, such as [1], falls through the if.
  try {
    auto doc = nlohmann::json::parse(c.body());
    if (doc.is_object()) return doc;
  } catch (const std::exception&) {}
  return std::unexpected(se::BadRequest("received unexpected data types").error());
}

}  // namespace

Handler::Handler(std::shared_ptr<dsr::Repository> datasets, std::shared_ptr<rs::Service> rest,
                 std::shared_ptr<internal::services::access_rights_service::Service> access_rights,
                 std::shared_ptr<internal::services::access_control_service::Service> access_control,
                 std::shared_ptr<dsq::Interface> queries, std::shared_ptr<::tools::logging::Logger> log)
    : datasets_(::tools::di::NotNil(std::move(datasets))),
      rest_(::tools::di::NotNil(std::move(rest))),
      access_rights_(::tools::di::NotNil(std::move(access_rights))),
      access_control_(::tools::di::NotNil(std::move(access_control))),
      queries_(::tools::di::NotNil(std::move(queries))),
      log_(::tools::di::NotNil(std::move(log))) {}

// Rights are fetched once for the whole list and joined by dataset id. They label the list and
// don't filter it: a dataset the user has no right on is still listed, with access_right 0.
void Handler::ListDatasets(Context& c) const {
  RequestList q;
  if (auto st = rest_->Bind(c, q, rs::BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  dsr::ListParams p;
  p.Search = q.search;
  // The filter is left unset when no ids are given, so that a plain call lists datasets without
  // restriction by id.
  if (!q.ids.empty()) p.IncludeIds = q.ids;
  auto page = datasets_->List(c.ctx(), p, std::nullopt, std::nullopt);
  if (!page)
    return rest_->ResponseError(c, se::BadRequest("dataset Handler ListDatasets List failed", page.error()).error());
  std::map<std::uint64_t, ar::AccessRight> levels;
  if (q.user_id) {
    auto info = snapshot_of(c, *rest_, *access_control_, *q.user_id);
    if (!info) return;
    std::vector<std::uint64_t> ids;
    for (const auto& d : page->Rows) ids.push_back(d.Base.Id);
    auto uc = ucx::UserContext::New(c.ctx(), {ucx::WithUserInfo(info)});
    auto map = access_rights_->GetAccessRightsMap(uc, {.Entity = ar::kEntityDataset, .EntityIds = ids});
    if (!map) return rest_->ResponseError(c, map.error());
    levels = std::move(*map);
  }
  Json out = Json::array();
  for (const auto& d : page->Rows) {
    Json j = d;
    auto it = levels.find(d.Base.Id);
    // The map need not hold each id asked for: an absent one counts as level 0, as does each
    // dataset when no user was named.
    j["access_right"] = it == levels.end() ? 0 : it->second;
    out.push_back(std::move(j));
  }
  c.json_ordered(200, out);
}

void Handler::Dataset(Context& c) const {
  RequestDataset uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto d = datasets_->GetWithPreloads(c.ctx(), uri.id);
  // The caller gets a 400 with this fixed message, and the repository's error is passed along as
  // its cause.
  if (!d)
    return rest_->ResponseError(c, se::BadRequest("dataset Handler Dataset GetWithPreloads failed", d.error()).error());
  c.json_ordered(200, Json(*d));
}

// Only rights are asked for; the dataset itself isn't loaded. A super user therefore gets 200 even
// for an id with no dataset behind it.
void Handler::DatasetCheckAccess(Context& c) const {
  RequestDataset uri;
  RequestCheckAccess body;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = rest_->Bind(c, body, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  if (!body.user_id || *body.user_id == 0) {
    return rest_->ResponseError(c, se::Forbidden("not enough access rights").error());
  }
  auto info = snapshot_of(c, *rest_, *access_control_, *body.user_id);
  if (!info) return;
  auto uc = ucx::UserContext::New(c.ctx(), {ucx::WithUserInfo(info)});
  auto has = access_rights_->HasAccessRights(
      uc, {.EntityType = ar::kEntityDataset, .EntityId = uri.id, .Right = ar::kAccessRead});
  // A check that couldn't be carried out answers its own error, whereas one that ended in "no"
  // answers 403.
  if (!has) return rest_->ResponseError(c, has.error());
  if (!has->allowed) return rest_->ResponseError(c, se::Forbidden("not enough access rights").error());
  c.json_ordered(200, {{"hasAccess", true}});
}

// The body is read twice: Bind takes user_id and reports a bad one by field, then the same text is
// parsed again as the query scheme.
void Handler::GetData(Context& c) const {
  RequestUser user;
  if (auto st = rest_->Bind(c, user, rs::BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto doc = body_object(c);
  if (!doc) return rest_->ResponseError(c, doc.error());
  dsq::AggregateScheme scheme;
  try {
    // The user has been taken already and is no part of the scheme, so the scheme is read from
    // what remains.
    doc->erase("user_id");
    ::tools::json::from_json(*doc, scheme);
  } catch (const std::exception& e) {
    return rest_->ResponseError(
        c, se::BadRequest("received unexpected data types", ::tools::platform::Error(e.what())).error());
  }
  auto info = snapshot_of(c, *rest_, *access_control_, user.user_id);
  if (!info) return;
  auto uc = ucx::UserContext::New(c.ctx(), {ucx::WithUserInfo(info)});
  // A steady clock, so that a change of the system time can't distort the measured span.
  const auto start = std::chrono::steady_clock::now();
  auto results = queries_->QueryBuild(uc, scheme);
  log_->error(fmt::format("Aggregate data time: {}ms",
                          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()));
  Json out = Json::object();
  // A failed option doesn't fail the request: the reply stays 200 and the error goes under that
  // option's key. The log gets the full error text, the caller only what option_error_text lets
  // through.
  for (const auto& [key, r] : results) {
    if (r.error) log_->error(fmt::format("dataset Handler GetData option {} failed: {}", key, r.error->what()));
    out[key] = result_json(r);
  }
  c.json_ordered(200, out);
}

}  // namespace manager::api::http::module_api::dataset
