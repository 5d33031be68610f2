/*
 * Turns plug-in requests into calls on the use cases and writes their results as JSON. Each
 * handler binds its input first, the path name before the body, and returns at the first failure,
 * so a request that cannot be bound does not reach the use cases. Binding failures go through
 * unexpected_data to get one common message, while use-case errors are passed to ResponseError as
 * they come. Handlers that work with a data source or store a file wrap the request's context in a
 * user context holding the caller's access snapshot.
 */
#include "manager/backend/api/http/client-api/plugin/plugin.hpp"

#include <any>

#include "common/backend/service/records_json.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace manager::api::http::client_api::plugin {

namespace uc = internal::use_cases::plugin_use_cases;
namespace ucx = ::tools::user_context;

namespace {

// The braces fill the service's record by position, so name, value and multi_value must stay in
// the order that record declares them. The order of the fields is kept, and an empty list gives an
// empty list.
std::vector<::service::FieldValue> to_service(const std::vector<FieldValue>& in) {
  std::vector<::service::FieldValue> out;
  for (const auto& f : in) out.push_back({f.name, f.value, f.multi_value});
  return out;
}

// The request's context carrying the caller's access snapshot.
ucx::UserContext user_ctx(::tools::http::Context& c) {
  // The pointer is null when nothing was stored under the key.
  const std::any* a = c.get(internal::helpers::kUserAccessInfoKey);
  using Info = std::shared_ptr<::app_types::type_module::UserAccessInfo>;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. The stored
  // value must therefore be exactly this shared_ptr type; a pointer to const, for instance, would
  // count as no snapshot.
  const Info* info = a ? std::any_cast<Info>(a) : nullptr;
  // Three cases end in a context without user information: no entry, an entry of another type, and
  // an entry holding a null pointer.
  if (info && *info) return ucx::UserContext::New(c.ctx(), {ucx::WithUserInfo(*info)});
  return ucx::UserContext::New(c.ctx());
}

// A request that cannot be bound or breaks its record's rules: 400 "received unexpected data types".
::tools::platform::Error unexpected_data(const ::tools::platform::Error& cause) {
  // An error that already carries this message is returned as it is, so it is not wrapped in a
  // second copy of itself. Any other error becomes the cause of a new bad request.
  if (const auto* se = ::tools::server_errors::find_service_error(cause);
      se && se->Message == "received unexpected data types") {
    return cause;
  }
  return ::tools::platform::Error::of(::tools::server_errors::BadRequest("received unexpected data types", cause));
}

}  // namespace

Handler::Handler(std::shared_ptr<rs::Service> rest, std::shared_ptr<uc::Interface> use_cases,
                 std::size_t max_upload_bytes)
    : rest_(::tools::di::NotNil(std::move(rest))),
      uc_(::tools::di::NotNil(std::move(use_cases))),
      max_upload_(max_upload_bytes) {}

void Handler::List(::tools::http::Context& c) const {
  RequestListParams req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::Query); !st)
    return rest_->ResponseError(c, unexpected_data(st.error()));
  // Filled by position: the order must match the members of ListParams, and a swap of two members
  // of the same type, such as offset and limit, would still compile.
  internal::repository::plugins_repo::ListParams p{req.search, req.type,     req.offset,
                                                   req.limit,  req.order_by, req.order_direction};
  auto r = uc_->List(c.ctx(), p);
  if (!r) return rest_->ResponseError(c, r.error());
  // Starts as an explicit array so that an empty result is written as [] and not as null, which a
  // default json value would give.
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& i : r->first) rows.push_back(i);
  c.json(200, {{"rows", rows}, {"total", r->second}});
}

void Handler::Get(::tools::http::Context& c) const {
  RequestName n;
  if (auto st = rest_->BindUri(c, n); !st) return rest_->ResponseError(c, unexpected_data(st.error()));
  auto r = uc_->Get(c.ctx(), n.name);
  if (!r) return rest_->ResponseError(c, r.error());
  c.json(200, {{"row", *r}});
}

void Handler::CheckConnection(::tools::http::Context& c) const {
  RequestName n;
  if (auto st = rest_->BindUri(c, n); !st) return rest_->ResponseError(c, unexpected_data(st.error()));
  RequestCheckConnection req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::JSON); !st)
    return rest_->ResponseError(c, unexpected_data(st.error()));
  // A failed connection is not an HTTP error: the answer is 200 with status 0, and the client has
  // to read the status. The fields come from the body alone, so the plain request context is
  // enough.
  const bool ok = uc_->CheckConnection(c.ctx(), n.name, to_service(req.fields_));
  c.json(200, {{"status", ok ? 1 : 0}});
}

void Handler::DatasetList(::tools::http::Context& c) const {
  RequestName n;
  if (auto st = rest_->BindUri(c, n); !st) return rest_->ResponseError(c, unexpected_data(st.error()));
  RequestBody req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::JSON); !st)
    return rest_->ResponseError(c, unexpected_data(st.error()));
  // The use case needs the caller here, because source_id may name a data source that this caller
  // is not allowed to read.
  auto ctx = user_ctx(c);
  auto r = uc_->DatasetList(ctx, req.source_id, n.name, to_service(req.query_fields));
  if (!r) return rest_->ResponseError(c, r.error());
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& i : r->first) rows.push_back(i);
  c.json(200, {{"rows", rows}, {"total", r->second}});
}

void Handler::GetColumns(::tools::http::Context& c) const {
  RequestName n;
  if (auto st = rest_->BindUri(c, n); !st) return rest_->ResponseError(c, unexpected_data(st.error()));
  RequestBody req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::JSON); !st)
    return rest_->ResponseError(c, unexpected_data(st.error()));
  auto ctx = user_ctx(c);
  auto r = uc_->GetColumns(ctx, req.source_id, n.name, to_service(req.query_fields));
  if (!r) return rest_->ResponseError(c, r.error());
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& i : r->Columns) rows.push_back(i);
  // Columns are not paged: total is a constant 0 whatever the number of rows. progress_type is
  // written as null when the result has none, so the key is present in either case.
  c.json(200, {{"rows", rows},
               {"total", 0},
               {"field_name", "progress_type"},
               {"progress_type", r->ProgressType ? nlohmann::json(*r->ProgressType) : nlohmann::json(nullptr)}});
}

void Handler::Upload(::tools::http::Context& c) const {
  RequestUpload req;
  if (auto st = rest_->Bind(c, req, rs::BindKind::FormMultipart); !st)
    return rest_->ResponseError(c, unexpected_data(st.error()));
  // The required rule on the record guarantees that file is set once binding has succeeded. The
  // limit itself is still accepted: with 4194304, a file of 4194304 bytes passes and one of
  // 4194305 is refused before the use case is called.
  if (req.file->size() > max_upload_) {
    return rest_->ResponseError(c, ::tools::platform::Error::of(rs::BodyTooLargeError(max_upload_)));
  }
  auto ctx = ucx::UserContext::New(c.ctx(), {ucx::WithUserInfo(internal::helpers::MustGetUserAccessInfo(c))});
  // The part goes to its file from where the server keeps it (memory, or the body's temporary file).
  const ::tools::http::FormFile& part = *req.file;
  // The use case supplies the descriptor and the part writes itself into it. The lambda refers to
  // the part inside req, so it must run before this call returns and must not be kept.
  auto r = uc_->Upload(ctx, [&part](int fd) { return part.save_to(fd); });
  if (!r) return rest_->ResponseError(c, r.error());
  c.json(200, {{"absolute_path", r->AbsolutePath}});
}

}  // namespace manager::api::http::client_api::plugin
