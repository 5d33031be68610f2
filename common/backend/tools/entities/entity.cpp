/*
 * Converts look-up records to and from JSON, leaving empty rows and errors out on writing and
 * restoring them as empty on reading.
 */
#include "common/backend/tools/entities/entity.hpp"

namespace tools::entities {

void to_json(nlohmann::json& j, const EntityInfo& e) { j = nlohmann::json{{"id", e.id}, {"name", e.name}}; }

void from_json(const nlohmann::json& j, EntityInfo& e) {
  e.id = j.value("id", std::uint64_t{0});
  e.name = j.value("name", std::string());
}

void to_json(nlohmann::json& j, const Entity& e) {
  j = nlohmann::json{{"entity_type", e.entity_type}};
  if (!e.rows.empty()) j["rows"] = e.rows;
  if (!e.error.empty()) j["error"] = e.error;
}

void from_json(const nlohmann::json& j, Entity& e) {
  e.entity_type = j.value("entity_type", std::string());
  // contains() must come first, since operator[] on a const object requires the key to exist. Rows
  // that are not an array read as empty.
  e.rows = j.contains("rows") && j["rows"].is_array() ? j["rows"].get<std::vector<EntityInfo>>() : std::vector<EntityInfo>{};
  e.error = j.value("error", std::string());
}

}  // namespace tools::entities
