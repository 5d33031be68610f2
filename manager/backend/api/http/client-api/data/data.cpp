// The helpers first: they name ::tools without the leading colons.
#include "manager/backend/internal/helpers/request_values.hpp"
#include "manager/backend/api/http/client-api/data/data.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/backend/cache-connector/abstract-sql-builder/builder_errors.hpp"
#include "common/backend/tools/db/time_text.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/redact/redact.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/api/http/middleware/middleware.hpp"

namespace manager::api::http::client_api::data {

namespace rs = ::tools::rest_service;
namespace se = ::tools::server_errors;
namespace helpers = ::manager::internal::helpers;
namespace uc = ::tools::user_context;
using OJson = nlohmann::ordered_json;
using rs::field;

namespace {

// The dataset id comes from the path; 0 or a missing value is refused when it is bound.
struct AggrFuncsImplementedRequest {
  std::uint64_t dataset_id = 0;
  static auto fields() {
    return std::make_tuple(field("DatasetID", &AggrFuncsImplementedRequest::dataset_id,
                                 {.uri = "dataset_id", .binding = "required,gt=0"}));
  }
};

// The export body: the query as the data route takes it, plus the wanted file type. It has no
// field list of its own, so read_body picks out its two members by hand.
struct ExportRequest {
  ds::AggregateScheme query;
  std::string file_type;
};

// Must run on a request that already carries the caller's access info, which is read from the
// request context here.
uc::UserContext user_context(::tools::http::Context& c) {
  return uc::UserContext::New(c.ctx(), {uc::WithUserInfo(helpers::MustGetUserAccessInfo(c))});
}

// The body as the record; a body of another shape is the 400 "received unexpected data types".
template <class T>
::tools::platform::Status read_body(const ::tools::http::Context& c, T& out) {
  try {
    auto doc = nlohmann::json::parse(c.body());
    // Valid JSON of another kind, such as a list, gets the same answer as text that does not
    // parse.
    if (!doc.is_object()) return ::tools::platform::fail(se::BadRequest("received unexpected data types").error());
    if constexpr (std::is_same_v<T, ExportRequest>) {
      // A member that is absent or null leaves the default in place; one of a wrong type throws
      // and ends in the 400 below.
      if (auto q = doc.find("query"); q != doc.end() && !q->is_null()) ::tools::json::from_json(*q, out.query);
      if (auto f = doc.find("file_type"); f != doc.end() && !f->is_null()) out.file_type = f->get<std::string>();
    } else {
      ::tools::json::from_json(doc, out);
    }
  } catch (const std::exception& e) {
    // Parse errors and type errors both arrive here. The exception's text is kept as the cause
    // under the fixed message.
    return ::tools::platform::fail(
        se::BadRequest("received unexpected data types", ::tools::platform::Error(e.what())).error());
  }
  return {};
}

// Members are written in the order they should appear, as the ordered JSON type keeps insertion
// order.
OJson column_json(const ::manager::internal::models::Column& col) {
  OJson j;
  j["id"] = col.Base.Id;
  // The date is serialised as plain json, then dumped and parsed again to carry the value over
  // into the ordered type.
  j["create_date"] = OJson::parse(nlohmann::json(col.Base.CreateDate).dump());
  j["update_date"] = OJson::parse(nlohmann::json(col.Base.UpdateDate).dump());
  j["name"] = col.Name;
  j["field_type"] = col.FieldType;
  j["base_type"] = static_cast<std::int64_t>(col.BaseType);
  j["path"] = col.Path;
  j["source_path"] = col.SourcePath;
  j["has_index"] = col.HasIndex;
  j["order"] = col.Order;
  OJson f;
  ::tools::json::to_json(f, col.Formatter);
  j["formatter"] = f;
  return j;
}

}  // namespace

// Times are written as RFC 3339 text in UTC from their seconds and nanoseconds; other values take
// the cache's common JSON form.
OJson RowValueJson(const ::cache_connector::common::Value& v) {
  if (const auto* t = v.get_if<::cache_connector::common::TimeValue>())
    return ::tools::db::format_rfc3339_utc(std::chrono::sys_seconds(std::chrono::seconds(t->seconds)), t->nanos);
  return ::cache_connector::common::value_to_json(v);
}

// Builds one option's answer. "rows" is always present, as [] when nothing was found, while total,
// columns and dataset appear only when the result holds them.
OJson ResponseDatasetDataFromAggregationResult(const ds::ReturnScheme& r) {
  OJson j;
  // Pivoted rows are already JSON and are copied as they are, taking the place of the plain rows.
  if (r.pivot_rows) {
    j["rows"] = *r.pivot_rows;
  } else {
    OJson rows = OJson::array();
    for (const auto& row : r.rows) {
      OJson m = OJson::object();
      for (const auto& [k, v] : row) m[k] = RowValueJson(v);
      rows.push_back(std::move(m));
    }
    j["rows"] = std::move(rows);
  }
  // Tests whether a total was computed, not its value, so a total of 0 is still written.
  if (r.total) j["total"] = *r.total;
  if (!r.columns.empty()) {
    OJson cols = OJson::array();
    for (const auto& k : r.columns)
      cols.push_back({{"key", k.Key}, {"block_key", k.BlockKey}, {"column", column_json(k.Column)}});
    j["columns"] = std::move(cols);
  }
  if (r.dataset) {
    OJson d;
    ::tools::json::to_json(d, *r.dataset);
    j["dataset"] = std::move(d);
  }
  return j;
}

// Turns a failed option into an error object inside the answer. The kinds are tried from the most
// specific: a service error keeps its own status, a refused filter becomes 400, and the rest
// become 500.
OJson OptionError(const ::tools::platform::Error& err) {
  OJson j;
  j["code"] = "Datasets";
  if (const auto* s = err.find<se::ServiceError>()) {
    j["httpCode"] = s->HttpCode;
    j["title"] = s->Title;
    j["message"] = s->Message;
    // The detail text is redacted before it goes out, and the member is left out when nothing
    // remains.
    if (auto text = ::tools::redact::dsn(s->text()); !text.empty()) j["error"] = text;
    return j;
  }
  // A filter the query builder refuses (an action it does not know, or one without a condition for its
  // value) is the request's fault: 400 with the builder's reason, the level just above its marker.
  if (::cache_connector::common::is_error(err, ::cache_connector::abstract_sql_builder::errRuleValidation())) {
    const ::tools::platform::Error* reason = &err;
    // Stops at the last level that still has a cause. For a chain A, B, marker, reason becomes A,
    // then B, and the marker ends the loop, so B's message is used. An error without a cause is
    // its own reason.
    for (const auto* at = &err; at->cause() != nullptr; at = at->cause()) reason = at;
    j["httpCode"] = 400;
    j["title"] = "Bad request";
    j["message"] = reason->message();
    return j;
  }
  j["httpCode"] = 500;
  j["title"] = "";
  // The chain may quote a source database's connection string (an engine that could not be opened).
  j["message"] = ::tools::redact::dsn(err.what());
  return j;
}

// Each option is answered under its own key, so one that failed does not take away the rows of the
// others.
OJson DatasetAnswer(const ds::Results& results) {
  OJson out = OJson::object();
  for (const auto& [key, r] : results)
    out[key] = r.error ? OptionError(*r.error) : ResponseDatasetDataFromAggregationResult(r);
  return out;
}

Handler::Handler(std::shared_ptr<::manager::internal::use_cases::data_use_case::Interface> use_case,
                 std::shared_ptr<rs::Service> rest, std::shared_ptr<ds::Interface> queries,
                 std::shared_ptr<::manager::internal::repository::shared_repo::Repository> links,
                 std::shared_ptr<::tools::logging::Logger> log)
    : use_case_(::tools::di::NotNil(std::move(use_case))),
      rest_(::tools::di::NotNil(std::move(rest))),
      queries_(::tools::di::NotNil(std::move(queries))),
      links_(::tools::di::NotNil(std::move(links))),
      log_(::tools::di::NotNil(std::move(log))) {}

// Fills the scope before a query runs. False means that the error response has already been
// written, so the caller must return without writing another.
bool Handler::scope_of(::tools::http::Context& c, ds::Scope& scope) const {
  // Known only through a share link: the link's datasets, not everything its owner may read.
  if (!c.get_bool(middleware::kShareOnlyKey)) return true;
  // Read only once the share-only flag is known to be set; other callers return above with the
  // scope left unlimited.
  const auto& link = helpers::MustGetSharedInfo(c);
  auto ids = links_->ListLinkDatasets(c.ctx(), link.Base.Id);
  if (!ids) {
    rest_->ResponseError(c, ids.error());
    return false;
  }
  // A link without datasets still sets the member, to an empty set, which differs from leaving it
  // unset for no limit.
  scope.only_datasets.emplace(ids->begin(), ids->end());
  return true;
}

void Handler::Dataset(::tools::http::Context& c) const {
  ds::AggregateScheme scheme;
  if (auto st = read_body(c, scheme); !st) return rest_->ResponseError(c, st.error());
  ds::Scope scope;
  if (!scope_of(c, scope)) return;
  auto u = user_context(c);
  // The time logged covers both running the queries and building the JSON answer.
  const auto start = std::chrono::steady_clock::now();
  auto results = queries_->QueryBuild(u, scheme, scope);
  auto answer = DatasetAnswer(results);
  log_->info(fmt::format("Aggregate data time: {}ms",
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()));
  // The status is 207 even if every option failed; the outcome of each is inside its own entry.
  c.json_ordered(207, answer);
}

void Handler::Export(::tools::http::Context& c) const {
  ExportRequest body;
  if (auto st = read_body(c, body); !st) return rest_->ResponseError(c, st.error());
  ds::Scope scope;
  if (!scope_of(c, scope)) return;
  auto u = user_context(c);
  // The files are written from the datasets' own columns, matched to the rows by the response columns: an
  // export asks for both whatever the request says.
  body.query.get_dataset = true;
  body.query.get_columns = true;
  auto results = queries_->QueryBuild(u, body.query, scope);
  // The results are handed over and not used again here. Errors of single options are not looked
  // at in this method; they travel with the results.
  if (auto st = use_case_->Export(u, std::move(results), body.file_type); !st)
    return rest_->ResponseError(c, st.error());
  // The answer is an empty object: the exported data is not part of the response.
  c.json(200, nlohmann::json::object());
}

void Handler::AggregateFuncsImplemented(::tools::http::Context& c) const {
  AggrFuncsImplementedRequest req;
  if (auto st = rest_->BindUri(c, req); !st) return rest_->ResponseError(c, st.error());
  // Asks about one dataset with the caller's context, so an error from the query service becomes
  // the response as a whole, unlike the per-option errors above.
  auto funcs = queries_->AggregateFuncsImplemented(user_context(c), req.dataset_id);
  if (!funcs) return rest_->ResponseError(c, funcs.error());
  c.json(200, {{"funcs", *funcs}});
}

}  // namespace manager::api::http::client_api::data
