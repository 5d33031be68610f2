#pragma once
// Dashboard themes: create, edit, delete, read, list, and the package download and upload. Writes need the
// role right 32 ("Themes access") or a super user; reads need only a signed-in user.
//
//   auto uc = NewUseCase({.themes = repos.themes, .service = theme_service, .role_model = rm,
//                         .injector = injector, .background = after_answer, .log = log});
//   auto theme = KV_TRY(uc->Create(user_ctx, {.Name = "Dark", .Pallets = {"#000,#fff"}}));
//
// Rules:
// - The role test comes before anything is read or written: 403 "not enough role rights" (an upload reads
//   the package first, so a package without "theme.json" answers 400 before the role test).
// - Create writes the theme and its palettes in one repository transaction; an edit replaces every palette
//   (new identifiers in the order sent) in the injector's transaction, keeping id, owner and creation date.
// - Audit records ("ThemeCreate", "ThemeEdit", "ThemeDelete" with id and name) are written after the commit
//   on the background executor, from values taken at the start; they never read the request.
// - The list leaves out css and js and loads owners from the manager; a failed owner load is logged and the
//   list answered without owners.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"
#include "dashboard/backend/internal/services/theme-service/theme_service.hpp"

namespace dashboard::internal::use_cases::theme_use_case {

using services::theme_service::ResponseBody;
using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::user_context::UserContext;
using Ids = std::vector<std::uint64_t>;

struct RequestCreate {
  std::string Name;
  std::string Description;
  std::string Css;
  std::string Js;
  std::vector<std::string> Pallets;
};

// The uploaded package, held in memory.
struct RequestUpload {
  std::string_view File;
  std::int64_t FileSize = 0;
};

struct ListResponse {
  std::vector<models::Theme> Themes;
  std::int64_t Total = 0;
  services::theme_service::Owners Owners;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<models::Theme> Create(const UserContext& ctx, const RequestCreate& request) = 0;
  virtual Result<models::Theme> Update(const UserContext& ctx, std::uint64_t id, const RequestCreate& request) = 0;
  virtual Status Delete(const UserContext& ctx, const Ids& ids) = 0;
  virtual Result<models::Theme> Get(const UserContext& ctx, std::uint64_t id) = 0;
  virtual Result<ListResponse> List(const UserContext& ctx, const repository::db::ThemeListParams& params) = 0;
  virtual Result<ResponseBody> Download(const UserContext& ctx, std::uint64_t id) = 0;
  virtual Result<models::Theme> Upload(const UserContext& ctx, const RequestUpload& request) = 0;
};

struct Deps {
  std::shared_ptr<repository::db::ThemeRepo> themes;
  std::shared_ptr<services::theme_service::Interface> service;
  std::shared_ptr<services::role_model_service::Interface> role_model;
  std::shared_ptr<::db_connector::tx::Injector> injector;
  // Runs the audit records after the answer.
  std::shared_ptr<::tools::platform::Executor> background;
  std::shared_ptr<const ::tools::logging::Logger> log;
};

// A missing dependency stops the start with "is nil!".
std::shared_ptr<Interface> NewUseCase(Deps deps);

}  // namespace dashboard::internal::use_cases::theme_use_case
