#pragma once
// The records of dependency look-ups: which entities of a type depend on a queried entity.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/platform/ctx.hpp"

namespace tools::entities {

// Names an entity kind: the queried type and the type of the reported dependents.
using EntityType = std::string;

// One dependent entity.
struct EntityInfo {
  std::uint64_t id = 0;
  std::string name;
  bool operator==(const EntityInfo&) const = default;
};
void to_json(nlohmann::json& j, const EntityInfo& e);
void from_json(const nlohmann::json& j, EntityInfo& e);

// The argument of every listener: the request's context and the queried entity.
struct EntityEventParams {
  tools::platform::Ctx Ctx;
  std::uint64_t EntityId = 0;
};

// One listener's answer. JSON keys: entity_type, rows (left out when empty), error (left out when
// empty).
struct Entity {
  EntityType entity_type;
  std::vector<EntityInfo> rows;
  std::string error;
};
void to_json(nlohmann::json& j, const Entity& e);
void from_json(const nlohmann::json& j, Entity& e);

}  // namespace tools::entities
