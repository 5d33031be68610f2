#pragma once
// Themes: the theme store, the theme use case (packages written through the storage module's
// repositories) and the theme routes.

#include <memory>

#include "manager/backend/cmd/modules/core.hpp"
#include "manager/backend/cmd/modules/storage.hpp"

namespace manager::internal::repository::theme_repo {
class Repository;
}
namespace manager::internal::use_cases::theme_use_case {
class Interface;
}
namespace manager::api::http::client_api::theme {
class Handler;
}

namespace manager::cmd::modules {

class Themes final : public Module {
 public:
  Themes(Core& core, Storage& storage);
  ~Themes() override;
  std::vector<::manager::api::http::Route> routes() override;

 private:
  std::shared_ptr<::manager::internal::repository::theme_repo::Repository> repo_;
  std::shared_ptr<::manager::internal::use_cases::theme_use_case::Interface> use_case_;
  std::unique_ptr<::manager::api::http::client_api::theme::Handler> handler_;
};

}  // namespace manager::cmd::modules
