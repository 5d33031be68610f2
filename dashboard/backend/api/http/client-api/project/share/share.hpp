#pragma once
// The share link of a project, held by the manager for the calling user:
//   GET /project/:id/share: {"row": the caller's share, or null when there is none}.
//   POST /project/:id/share: {"row": a new share, "unlimited"}.
//   PUT /project/:id/share with RequestUpdate: {"row": the share with the new settings, the same hash}.
//   POST /project/:id/share/update-url: {"row": the share with a new hash, its settings kept}.
//   DELETE /project/:id/share: 200 with an empty body.
// The manager's own refusals (a second share, no share to change) keep its status and body.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "dashboard/backend/api/http/client-api/requests/requests.hpp"
#include "dashboard/backend/internal/use-cases/project-use-case/project_use_case.hpp"

namespace dashboard::api::http::client_api::share {

using requests::RequestURI;

// The settings of a change: a password only with "password", a time limit only with "timeLimit".
struct RequestUpdate {
  std::optional<std::string> Password;
  std::string SharedType;
  std::string TimeLimitType;
  std::uint64_t TimeLimitNumber = 0;
  static auto fields() {
    using ::tools::rest_service::field;
    using R = RequestUpdate;
    return std::make_tuple(
        field("Password", &R::Password,
              {.json = "password", .binding = "excluded_unless-custom=SharedType password,omitempty,min=6"}),
        field("SharedType", &R::SharedType,
              {.json = "shared_type", .binding = "required,oneof=unlimited password timeLimit"}),
        field("TimeLimitType", &R::TimeLimitType,
              {.json = "time_limit_type",
               .binding = "excluded_unless-custom=SharedType timeLimit,omitempty,oneof=minutes hours days"}),
        field("TimeLimitNumber", &R::TimeLimitNumber,
              {.json = "time_limit_number", .binding = "excluded_unless-custom=SharedType timeLimit,omitempty,min=1"}));
  }
};

class Handler {
 public:
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<internal::use_cases::project_use_case::ShareInterface> uc);
  void GetSharedInfo(::tools::http::Context& c) const;
  void Share(::tools::http::Context& c) const;
  void Edit(::tools::http::Context& c) const;
  void UpdateUrl(::tools::http::Context& c) const;
  void CloseShare(::tools::http::Context& c) const;

 private:
  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<internal::use_cases::project_use_case::ShareInterface> uc_;
};

// A missing argument stops the start ("is nil!").
std::unique_ptr<Handler> NewHandler(std::shared_ptr<::tools::rest_service::Service> rest,
                                    std::shared_ptr<internal::use_cases::project_use_case::ShareInterface> uc);

}  // namespace dashboard::api::http::client_api::share
