#pragma once
// Dashboard theme packages and the owners of theme lists.
//
// A theme package is a ZIP archive with three meaningful entries, each recognised by its exact name at the
// archive's root: "theme.json" (required: MainBody), "theme.css" and "theme.js" (optional, taken as text).
//
//   auto package = KV_TRY(service->ValidateZipFile(ctx, upload_bytes));   // 400 "json file not found"
//   auto archive = KV_TRY(WritePackage(package));                         // the download, whole
//
// Reading rules:
// - Entries are visited in central-directory order; every other entry is skipped unread. A repeated
//   "theme.json" is decoded over the same record, member by member (a later entry overwrites only the members
//   it has); a repeated "theme.css"/"theme.js" replaces the earlier text.
// - "theme.json" members are matched by exact name first, else without regard to ASCII case; a member of
//   the wrong JSON type fails the reading (500), unknown members are ignored. Nothing is trimmed.
// - Each entry read is bounded by PackageBounds::entry_bytes and all entries read together by total_bytes
//   (counted on the inflated bytes, whatever the archive declares): beyond either the reading stops with
//   400 "bad request".
// - No "theme.json" at the root: 400 "bad request", "Bad request", "json file not found".
//
// Writing: "theme.json" ({"name","description","pallets"} without indentation), then "theme.css" and
// "theme.js" when not empty, each deflated, built in memory before any byte is answered.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/manager-client/client.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/models/records.hpp"

namespace dashboard::internal::services::theme_service {

using ::tools::platform::Result;
using ::tools::platform::Status;
using ::tools::remote::manager_client::UserResponse;
using ::tools::user_context::UserContext;

inline constexpr std::string_view kJsonEntry = "theme.json";
inline constexpr std::string_view kCssEntry = "theme.css";
inline constexpr std::string_view kJsEntry = "theme.js";

// The content of "theme.json".
struct MainBody {
  std::string name;
  std::string description;
  std::vector<std::string> pallets;
  template <class V>
  void visit(V& v) {
    v("name", name);
    v("description", description);
    v("pallets", pallets);
  }
};

// The whole content of a package; an absent style sheet or script is an empty text.
struct ResponseBody {
  MainBody Main;
  std::string Css;
  std::string Js;
};

// Bounds on the inflated bytes of a package, well above any real theme.
struct PackageBounds {
  std::uint64_t entry_bytes = 32ull << 20;
  std::uint64_t total_bytes = 64ull << 20;
};

using Owners = std::map<std::uint64_t, UserResponse>;

class Interface {
 public:
  virtual ~Interface() = default;
  // Asks the manager for the non-null owners of the themes and puts each returned user under its id.
  virtual Status LoadOwners(const UserContext& ctx, Owners& owners, const std::vector<models::Theme>& themes) = 0;
  // Reads a package held in memory.
  virtual Result<ResponseBody> ValidateZipFile(const UserContext& ctx, std::string_view archive) = 0;
};

// A missing manager client or log stops the start with "is nil!".
std::shared_ptr<Interface> NewThemeService(::tools::remote::manager_client::ManagerHTTPClientPtr manager,
                                           std::shared_ptr<const ::tools::logging::Logger> log,
                                           PackageBounds bounds = {});

// The download archive of a package.
Result<std::string> WritePackage(const ResponseBody& package);

}  // namespace dashboard::internal::services::theme_service
