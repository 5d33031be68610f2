/*
 * Handles the edit of one settings item: it binds the ids and the body, works out whether a
 * payload was sent, calls the use case with a user context built here, and answers with the row
 * from item_row.
 */
#include "dashboard/backend/api/http/client-api/project/layer/settings_item/settings_item.hpp"

#include <utility>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/middleware/auth_middleware.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace dashboard::api::http::client_api::settings_item {

namespace uc = ::tools::user_context;
namespace use_case = internal::use_cases::settings_item_use_case;

nlohmann::ordered_json item_row(const use_case::UpdatedItem& saved) {
  nlohmann::ordered_json row = saved.item;
  row.erase("widget");
  // A copy is needed because saved is const; dropping the settings from it leaves the caller's
  // result whole.
  auto layer = saved.layer;
  layer.settings.reset();
  row["layer"] = nlohmann::ordered_json(layer);
  return row;
}

Handler::Handler(std::shared_ptr<::tools::rest_service::Service> rest, std::shared_ptr<use_case::UseCase> uc)
    : rest_(::tools::di::NotNil(std::move(rest))), uc_(::tools::di::NotNil(std::move(uc))) {}

void Handler::Edit(::tools::http::Context& c) const {
  requestParams params;
  if (auto st = rest_->BindUri(c, params); !st) return rest_->ResponseError(c, st.error());
  RequestUpdate body;
  if (auto st = rest_->Bind(c, body, ::tools::rest_service::BindKind::JSON); !st)
    return rest_->ResponseError(c, st.error());

  // The binder has accepted the body as a JSON object: whether it names "payload" decides.
  use_case::RequestUpdate request;
  // With exceptions turned off, a failed parse gives a discarded value, which is not an object, so
  // the payload stays unset.
  auto parsed = nlohmann::json::parse(c.body(), nullptr, false);
  // A present key counts even when its value is null: {"payload": null} sets the text "null",
  // while {} sets nothing. dump writes compact text with object keys sorted.
  if (parsed.is_object())
    if (auto it = parsed.find("payload"); it != parsed.end()) request.payload = it->dump();

  auto user = uc::UserContext::New(
      c.ctx(),
      {uc::WithUserInfo(std::make_shared<const uc::UserAccessInfo>(::tools::middleware::MustGetUserAccessInfo(c)))});
  auto saved = uc_->Update(user, params.ProjectID, params.SettingsItemID, request);
  if (!saved) return rest_->ResponseError(c, saved.error());
  c.json_ordered(200, {{"row", item_row(*saved)}});
}

}  // namespace dashboard::api::http::client_api::settings_item
