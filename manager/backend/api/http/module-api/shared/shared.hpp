#pragma once
// Share-link management for other services (module API, /api/module/v1): create, read, edit, renew and
// delete the links of a user they name, and the share check-access of a request that came through a link.
// The acting user's snapshot is computed for the calling module.

#include <memory>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "manager/backend/internal/services/access-control-service/access_control_service.hpp"
#include "manager/backend/internal/services/shared-auth-service/shared_auth_service.hpp"
#include "manager/backend/internal/use-cases/shared-use-case/shared_use_case.hpp"

namespace manager::api::http::module_api::shared {

class Handler {
 public:
  Handler(std::shared_ptr<::tools::rest_service::Service> rest,
          std::shared_ptr<::manager::internal::services::access_control_service::Service> access,
          std::shared_ptr<::manager::internal::use_cases::shared_use_case::Interface> use_case,
          std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links);
  void Create(::tools::http::Context& c) const;
  void CheckAccess(::tools::http::Context& c) const;
  void Get(::tools::http::Context& c) const;
  void Update(::tools::http::Context& c) const;
  void Delete(::tools::http::Context& c) const;
  // Every owner's links of the calling module, space and source.
  void DeleteSource(::tools::http::Context& c) const;
  void UpdateUrl(::tools::http::Context& c) const;

 private:
  enum class Write { Create, Edit, Renew };
  void write(::tools::http::Context& c, Write op) const;
  void answer(::tools::http::Context& c, const ::manager::internal::models::Shared& s) const;

  std::shared_ptr<::tools::rest_service::Service> rest_;
  std::shared_ptr<::manager::internal::services::access_control_service::Service> access_;
  std::shared_ptr<::manager::internal::use_cases::shared_use_case::Interface> uc_;
  std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links_;
};

}  // namespace manager::api::http::module_api::shared
