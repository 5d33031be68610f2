/*
 * Turns three kinds of project export request into jobs of the Exports use case. Each method binds
 * the URI, then the JSON body, converts the parts that binding leaves as raw JSON, and hands the
 * work over with a context detached from the request. The first step that fails writes its error
 * as the answer and ends the method, so an export starts only from a request that passed the steps
 * before it. The handler keeps no state of a request.
 */
#include "dashboard/backend/api/http/client-api/project/export.hpp"

#include <utility>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/api/http/client-api/requests/requests.hpp"

namespace dashboard::api::http::client_api::project {

namespace {

namespace uc = ::tools::user_context;
namespace se = ::tools::server_errors;
namespace mc = ::tools::remote::manager_client;
namespace puc = internal::use_cases::project_use_case;

// The caller's snapshot on a context of its own, without the request's cancellation or audit logger.
uc::UserContext export_context(const ::tools::http::Context& c) {
  // The access info is copied into a shared object, so the context stays usable after c is gone.
  return uc::UserContext::New(
      ::tools::platform::Ctx(),
      {uc::WithUserInfo(std::make_shared<const uc::UserAccessInfo>(::tools::middleware::MustGetUserAccessInfo(c)))});
}

// The data request of a body: a JSON object in the manager client's form, else a validation error on `field`.
::tools::platform::Result<mc::DatasetDataRequest> data_request(const std::optional<nlohmann::json>& j,
                                                               const std::string& field) {
  // The key tells the client which rule the field broke; an error on "data_request" sent as a
  // string carries the key "object".
  auto refused = [&](const char* key) {
    auto e = se::ValidationError({{field, se::ValidationErrorField{field, key, ""}}});
    return std::unexpected(e.error());
  };
  // An explicit JSON null counts as missing.
  if (!j || j->is_null()) return refused("required");
  if (!j->is_object()) return refused("object");
  try {
    return j->get<mc::DatasetDataRequest>();
  } catch (const nlohmann::json::exception&) {
    // A member of the object has the wrong form. The exception ends here, so the callers have just
    // one kind of failure to answer.
    return refused("type");
  }
}

}  // namespace

ExportHandler::ExportHandler(std::shared_ptr<::tools::rest_service::Service> rest,
                             std::shared_ptr<puc::Exports> exports)
    : rest_(::tools::di::NotNil(std::move(rest))), exports_(::tools::di::NotNil(std::move(exports))) {}

void ExportHandler::ExportElementData(::tools::http::Context& c) const {
  requests::RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestExport body;
  if (auto st = rest_->Bind(c, body, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  auto req = data_request(body.DataRequest, "data_request");
  if (!req) return rest_->ResponseError(c, req.error());
  if (auto st = exports_->ExportElementDataAsync(export_context(c), uri.ID, body.ExportTo, body.Name, std::move(*req));
      !st)
    return rest_->ResponseError(c, st.error());
  c.status(200);
}

void ExportHandler::ExportLayerData(::tools::http::Context& c) const {
  requests::RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestExportData body;
  if (auto st = rest_->Bind(c, body, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  // The entries are all converted before the single call to the use case, so one bad entry refuses
  // the whole request and no part of it is exported.
  puc::ExportLayerDataRequest req{.ExportTo = body.ExportTo, .Exports = {}};
  for (std::size_t i = 0; i < body.Exports.size(); ++i) {
    // The index counts from zero: a bad second entry is reported on "exports[1].data_request".
    auto r = data_request(body.Exports[i].DataRequest, "exports[" + std::to_string(i) + "].data_request");
    if (!r) return rest_->ResponseError(c, r.error());
    req.Exports.push_back({.Name = body.Exports[i].Name, .Request = std::move(*r)});
  }
  if (auto st = exports_->ExportLayerDataAsync(export_context(c), uri.ID, body.Name, std::move(req)); !st)
    return rest_->ResponseError(c, st.error());
  c.status(200);
}

void ExportHandler::ExportSingleImage(::tools::http::Context& c) const {
  requests::RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestExportImage body;
  if (auto st = rest_->Bind(c, body, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  // Height, width and dpi stay optional here; no default or limit is applied before the use case
  // gets them.
  puc::ExportToImageRequest req{.Filename = body.Name,
                                .Url = body.Url,
                                .Selector = body.Selector,
                                .ExportTo = body.ExportTo,
                                .Payload = std::nullopt,
                                .Height = body.ImageHeight,
                                .Width = body.ImageWidth,
                                .Dpi = body.Dpi};
  // The payload travels on as compact JSON text; without one, the request keeps nullopt rather
  // than an empty string.
  if (body.Payload) req.Payload = body.Payload->dump();
  if (auto st = exports_->ExportToImageAsync(export_context(c), uri.ID, std::move(req)); !st)
    return rest_->ResponseError(c, st.error());
  c.status(200);
}

}  // namespace dashboard::api::http::client_api::project
