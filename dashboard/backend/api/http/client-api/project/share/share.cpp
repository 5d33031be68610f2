/*
 * Each handler runs the same chain: bind the project id from the path, bind a JSON body if the
 * route has one, call the use case with the caller's context from the request, then answer. The
 * first failing step writes its own error response and returns, so the later steps do not run. The
 * use case does the sharing work itself, and the handlers hold two shared pointers and no state of
 * their own. Shares go out through one helper that drops a field meant for the manager.
 */
#include "dashboard/backend/api/http/client-api/project/share/share.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "dashboard/backend/api/http/middleware/user_logger.hpp"

namespace dashboard::api::http::client_api::share {

namespace {

using ::tools::remote::manager_client::ShareResponse;

// The share as the client sees it: the creator's access snapshot stays with the manager.
nlohmann::ordered_json row_of(const ShareResponse& share) {
  // The conversion makes a separate JSON object, so the erase below leaves the caller's share
  // untouched.
  nlohmann::ordered_json row = share;
  row.erase("user_access_info");
  return row;
}

}  // namespace

// NotNil checks both pointers here, which is why the handlers use them without testing again.
Handler::Handler(std::shared_ptr<::tools::rest_service::Service> rest,
                 std::shared_ptr<internal::use_cases::project_use_case::ShareInterface> uc)
    : rest_(::tools::di::NotNil(std::move(rest))), uc_(::tools::di::NotNil(std::move(uc))) {}

std::unique_ptr<Handler> NewHandler(std::shared_ptr<::tools::rest_service::Service> rest,
                                    std::shared_ptr<internal::use_cases::project_use_case::ShareInterface> uc) {
  return std::make_unique<Handler>(std::move(rest), std::move(uc));
}

void Handler::GetSharedInfo(::tools::http::Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto share = uc_->GetSharedProjectInfo(middleware::RequestUserContext(c), uri.ID);
  if (!share) return rest_->ResponseError(c, share.error());
  // Two layers are unwrapped here: the outer one is the call's success, tested above, and the
  // inner one tells whether a share exists. No share is a normal answer, 200 with a null row, not
  // an error.
  c.json_ordered(200, {{"row", *share ? row_of(**share) : nlohmann::ordered_json(nullptr)}});
}

void Handler::Share(::tools::http::Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto share = uc_->ShareProject(middleware::RequestUserContext(c), uri.ID);
  if (!share) return rest_->ResponseError(c, share.error());
  c.json_ordered(200, {{"row", row_of(*share)}});
}

void Handler::Edit(::tools::http::Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestUpdate body;
  // The binding rules of RequestUpdate run here, so a refused body never reaches the use case.
  if (auto st = rest_->Bind(c, body, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());
  auto share = uc_->UpdateSharedProject(middleware::RequestUserContext(c), uri.ID,
                                        {.Password = body.Password,
                                         .SharedType = body.SharedType,
                                         .TimeLimitType = body.TimeLimitType,
                                         .TimeLimitNumber = body.TimeLimitNumber});
  if (!share) return rest_->ResponseError(c, share.error());
  c.json_ordered(200, {{"row", row_of(*share)}});
}

void Handler::UpdateUrl(::tools::http::Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto share = uc_->UpdatedSharedURL(middleware::RequestUserContext(c), uri.ID);
  if (!share) return rest_->ResponseError(c, share.error());
  c.json_ordered(200, {{"row", row_of(*share)}});
}

void Handler::CloseShare(::tools::http::Context& c) const {
  RequestURI uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  if (auto st = uc_->CloseShared(middleware::RequestUserContext(c), uri.ID); !st)
    return rest_->ResponseError(c, st.error());
  // There is no row left to show, so only the status is set.
  c.status(200);
}

}  // namespace dashboard::api::http::client_api::share
