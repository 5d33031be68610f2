#pragma once
// The records of dependency look-ups: which entities of a type depend on a queried entity.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/platform/ctx.hpp"

namespace tools::entities {

// Names an entity kind: the queried type and the type of the reported dependents.
using EntityType = std::string;

// One dependent entity.
struct EntityInfo {
  std::uint64_t id = 0;
  std::string name;
  template <class V>
  void visit(V& v) {
    v("id", id);
    v("name", name);
  }
  bool operator==(const EntityInfo&) const = default;
};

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
  template <class V>
  void visit(V& v) {
    v("entity_type", entity_type);
    v("rows", rows, ::tools::json::kOmitEmpty);
    v("error", error, ::tools::json::kOmitEmpty);
  }
};

using ::tools::json::from_json;
using ::tools::json::to_json;

}  // namespace tools::entities
