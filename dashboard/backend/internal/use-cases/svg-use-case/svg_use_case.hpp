#pragma once
// The SVG picture library: an upload parks the file in the temporary folder ("svg-<digits>", 300 s); a
// create or update names that file, which is copied into the manager's storage (namespace "svg"), and
// records the stored path. Upload, create, update and delete need the role right 64 ("SVG access") or a
// super user; get and list need only a signed-in user.
//
//   auto uc = NewUseCase({.svgs = repos.svgs, .service = svg_service, .injector = injector, .tmp = tmp_files,
//                         .storage = storage, .role_model = rm, .background = after_answer, .log = log});
//   auto name = KV_TRY(uc->Upload(user_ctx, {.Write = [&](int fd) { return part.save_to(fd); }}));
//   auto svg = KV_TRY(uc->Create(user_ctx, {.Name = "Map", .SvgPath = name}));
//
// Rules:
// - The role test comes before anything is read or written: 403 "not enough role rights".
// - Only a name the upload parked (repository::IsSvgUploadName) is taken from the temporary folder; any other name, a
//   climbing one or a stored path included, is a missing file (500) and nothing is stored or written.
// - An update always stores a fresh upload; after the commit the replaced file is deleted from the storage
//   in the background. A delete removes the pictures in one statement (no transaction) and their stored
//   files with one storage call in the background. Background failures are only logged.
// - Audit records ("SVGCreate", "SVGEdit", "SVGDelete" with id and name) go out after the commit on the
//   background executor, from values taken at the start.
// - A failed owner load is logged and the list answered without owners.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/tools/remote/cloud-storage/cloud_storage.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"
#include "dashboard/backend/internal/repository/tmp_file_repo.hpp"
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"
#include "dashboard/backend/internal/services/svg-service/svg_service.hpp"

namespace dashboard::internal::use_cases::svg_use_case {

using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::user_context::UserContext;
using Ids = std::vector<std::uint64_t>;

struct RequestSVG {
  std::string Name;
  std::string SvgPath;  // the name of the parked upload
  ::tools::types::RawJSON AreaValues;
};

// The uploaded part: writes its bytes to the file descriptor, answering 0 or the errno of a failure.
struct RequestUpload {
  std::function<int(int fd)> Write;
};

struct ListResponse {
  std::vector<models::Svg> SVGs;
  std::int64_t Total = 0;
  services::svg_service::Owners Owners;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<models::Svg> Create(const UserContext& ctx, const RequestSVG& request) = 0;
  virtual Result<models::Svg> Update(const UserContext& ctx, std::uint64_t id, const RequestSVG& request) = 0;
  virtual Status Delete(const UserContext& ctx, const Ids& ids) = 0;
  virtual Result<models::Svg> Get(const UserContext& ctx, std::uint64_t id) = 0;
  virtual Result<ListResponse> List(const UserContext& ctx, const repository::db::SvgListParams& params) = 0;
  // The parked file's name, relative to the temporary folder.
  virtual Result<std::string> Upload(const UserContext& ctx, const RequestUpload& request) = 0;
};

// How long background storage deletions may take after their request ended.
inline constexpr std::chrono::seconds kBackgroundBound{60};

struct Deps {
  std::shared_ptr<repository::db::SvgRepo> svgs;
  std::shared_ptr<services::svg_service::Interface> service;
  std::shared_ptr<::db_connector::tx::Injector> injector;
  std::shared_ptr<repository::TmpFileRepo> tmp;
  std::shared_ptr<::tools::remote::cloud_storage::Interface> storage;
  std::shared_ptr<services::role_model_service::Interface> role_model;
  // Runs the storage deletions and audit records after the answer.
  std::shared_ptr<::tools::platform::Executor> background;
  std::shared_ptr<const ::tools::logging::Logger> log;
  // How long an upload stays parked.
  std::chrono::nanoseconds upload_lifetime = repository::kTmpFileLifetime;
};

// A missing dependency stops the start with "is nil!".
std::shared_ptr<Interface> NewUseCase(Deps deps);

}  // namespace dashboard::internal::use_cases::svg_use_case
