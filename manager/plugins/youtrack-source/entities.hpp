#pragma once
// The tracker's records as youtrack-source reads them. Each record kind is an ordered field table, written
// once as data; the `fields` value of a request, the column list of a dataset and the row of an entity are
// walks over the same tables, so their orders agree.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/service/records.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace youtrack_source {

using tools::platform::Result;

enum class Rec : std::uint8_t {
  EntityBase,
  User,
  UserGroup,
  Project,
  Agile,
  AgileStatus,
  Sprint,
  Issue,
  CustomFieldInterface,
  CustomField,
  FieldType,
  CustomFieldInstance,
  LocaleSetting,
  LocaleEntity,
};

// The kind of a field's value.
enum class Val : std::uint8_t { Text, Int64, Int, Bool, Record, List, Any };

enum Mark : std::uint8_t { kNoMark = 0, kBypassNestLimit = 1, kCustomFields = 2, kSkip = 4 };

struct Field {
  std::string_view key;      // the JSON key; empty for the spliced base record
  std::string_view request;  // the name in `fields` when it differs from the key
  Val val;
  Rec rec = Rec::EntityBase;  // the record (or list element) kind of Record and List fields
  std::uint8_t marks = kNoMark;
  std::string_view request_name() const { return request.empty() ? key : request; }
};

std::span<const Field> FieldsOf(Rec r);
// The type name of a value kind ("string", "int64", "int", "bool").
std::string_view TypeName(Val v);

// The `fields` value of a record kind (depth 0 at the top).
std::string CollectFields(Rec r, int depth = 0);

// The columns of a record kind: "col_<n>" paths from 0 in field order, names prefixed by the nesting.
std::vector<service::ColumnInfo> CollectColumns(Rec r);

// The columns of the project's custom fields, numbered on from `first`.
std::vector<service::ColumnInfo> CollectCustomColumns(const std::vector<nlohmann::json>& custom_fields,
                                                      std::size_t first);
// The custom fields with an instance in the project (once per such instance), in answer order.
std::vector<nlohmann::json> FilterCustomFields(const nlohmann::json& custom_fields, std::string_view project);

// The row of an entity of kind `r` over the load's columns: every column present, null where the entity
// gives nothing; the issue's custom-field values under their columns.
service::DataItem ParseValue(Rec r, const nlohmann::json& entity, const std::vector<service::ColumnInfo>& columns);

// Multi-part ids: "project@board@sprint", "all" as the last part standing for the whole level.
Result<int> GetStepByMultiID(std::string_view id);
std::string GetIDByEntity(std::string_view id, std::size_t k);

// The path segments of a kind for an id (Project, Agile, Sprint, CustomField), each id part one segment.
std::vector<std::string> PathOf(Rec r, std::string_view id);

}  // namespace youtrack_source
