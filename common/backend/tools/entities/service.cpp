#include "common/backend/tools/entities/service.hpp"

#include <exception>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"

namespace tools::entities {

Service::Service(WarningSink warnings, tools::platform::Executor* executor)
    : warnings_(std::move(warnings)), executor_(executor) {
  tools::di::NotNil(warnings_);
  if (!executor_) {
    own_ = std::make_unique<tools::platform::Executor>(
        tools::platform::Executor::Options{.name = "entity-deps", .threads = 0, .max_threads = 16});
    executor_ = own_.get();
  }
}

void Service::BindListener(const EntityType& type, Listener listener) {
  auto it = delegates_.find(type);
  if (it == delegates_.end()) it = delegates_.emplace(type, executor_).first;
  // A listener that throws still answers, with the reason as its error.
  it->second.Bind([listener = std::move(listener)](const EntityEventParams& p) {
    try {
      return listener(p);
    } catch (const std::exception& e) {
      return Entity{.entity_type = {}, .rows = {}, .error = e.what()};
    } catch (...) {
      return Entity{.entity_type = {}, .rows = {}, .error = "unknown failure"};
    }
  });
}

std::optional<std::vector<Entity>> Service::GetDependencies(const tools::platform::Ctx& ctx, const EntityType& type,
                                                            std::uint64_t id) const {
  auto it = delegates_.find(type);
  if (it == delegates_.end()) {
    warnings_(fmt::format("got unknown entity {}", type));
    return std::nullopt;
  }
  return it->second.Broadcast(EntityEventParams{ctx, id});
}

Entity BindRepoHelper(const EntityType& reported, const LookUp& look_up, const EntityEventParams& params,
                      const WarningSink& warn) {
  auto r = look_up(params.Ctx, params.EntityId);
  if (!r) {
    std::string text = r.error().what();
    warn(text);
    return Entity{.entity_type = reported, .rows = {}, .error = text};
  }
  return Entity{.entity_type = reported, .rows = std::move(*r), .error = {}};
}

}  // namespace tools::entities
