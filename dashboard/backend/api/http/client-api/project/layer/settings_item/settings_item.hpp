#pragma once
// PATCH /api/v1/project/:id/layer/settings-item/:settings_item_id with {"payload": <any JSON>}: the item's
// payload replaced (kept when the key is missing); answers {"row": the item with its layer}.

#include <cstdint>
#include <memory>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "dashboard/backend/internal/use-cases/settings-item-use-case/settings_item_use_case.hpp"

namespace dashboard::api::http::client_api::settings_item {

using ::tools::rest_service::field;

struct requestParams {
  std::uint64_t ProjectID = 0;
  std::uint64_t SettingsItemID = 0;
  static auto fields() {
    return std::make_tuple(field("ProjectID", &requestParams::ProjectID, {.uri = "id", .binding = "required,gt=0"}),
                           field("SettingsItemID", &requestParams::SettingsItemID,
                                 {.uri = "settings_item_id", .binding = "required,gt=0"}));
  }
};

// Decoded for its form only; the payload's own bytes are taken from the body.
struct RequestUpdate {
  nlohmann::json payload;
  static auto fields() { return std::make_tuple(field("Payload", &RequestUpdate::payload, {.json = "payload"})); }
};

// The answer's row: the item's JSON form without "widget", with "layer" (the layer without its items).
nlohmann::ordered_json item_row(const internal::use_cases::settings_item_use_case::UpdatedItem& saved);

class Handler {
 public:
  // A missing argument stops the start ("is nil!").
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<internal::use_cases::settings_item_use_case::UseCase> uc);
  void Edit(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<internal::use_cases::settings_item_use_case::UseCase> uc_;
};

inline std::unique_ptr<Handler> NewHandler(std::shared_ptr<::tools::rest_service::Service> rest,
                                           std::shared_ptr<internal::use_cases::settings_item_use_case::UseCase> uc) {
  return std::make_unique<Handler>(std::move(rest), std::move(uc));
}

}  // namespace dashboard::api::http::client_api::settings_item
