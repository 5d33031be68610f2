#pragma once
// The entity-dependency registry: per queried entity type, a set of look-up functions (listeners)
// bound at start-up. A query runs every listener of the type at once and answers one Entity each.
//
//   tools::entities::Service deps([log](const std::string& w) { log->warn(w); });
//   deps.BindListener("datasource", [&](const EntityEventParams& p) {
//     return BindRepoHelper("dataset", [&](const Ctx& c, std::uint64_t id) { return repo.ByDatasource(c, id); }, p,
//                           deps.warnings());
//   });
//   std::optional<std::vector<Entity>> r = deps.GetDependencies(ctx, "datasource", 42);

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/backend/tools/entities/entity.hpp"
#include "common/backend/tools/multicast-delegate/multicast_delegate.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/platform/executor.hpp"

namespace tools::entities {

// Where the registry's warnings go (the owner's application log).
using WarningSink = std::function<void(const std::string&)>;

using Listener = std::function<Entity(const EntityEventParams&)>;

class Service {
 public:
  // Listeners of a query run on the executor, which must outlive the registry; without one the registry
  // owns an executor named "entity-deps" (no worker at rest, at most 16 at once).
  // A registry without a warning sink stops the process ("is nil!").
  explicit Service(WarningSink warnings, tools::platform::Executor* executor = nullptr);

  const WarningSink& warnings() const { return warnings_; }

  // Start-up only: adds the function to the type's delegate.
  void BindListener(const EntityType& type, Listener listener);

  // One Entity per listener of the type, in the order they finish; for a type without listeners the
  // warning "got unknown entity %s" and no list.
  std::optional<std::vector<Entity>> GetDependencies(const tools::platform::Ctx& ctx, const EntityType& type,
                                                     std::uint64_t id) const;

 private:
  WarningSink warnings_;
  std::unique_ptr<tools::platform::Executor> own_;
  tools::platform::Executor* executor_;
  std::unordered_map<EntityType, tools::multicast_delegate::MultiCastDelegate<EntityEventParams, Entity>> delegates_;
};

using LookUp =
    std::function<tools::platform::Result<std::vector<EntityInfo>>(const tools::platform::Ctx&, std::uint64_t)>;

// Calls the look-up with the argument's context and identifier. Success: the reported type with the
// rows. Failure: a warning with the error's text to `warn`, and the reported type with the error's text.
Entity BindRepoHelper(const EntityType& reported, const LookUp& look_up, const EntityEventParams& params,
                      const WarningSink& warn);

}  // namespace tools::entities
