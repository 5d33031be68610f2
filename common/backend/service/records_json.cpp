/*
 * Converts plug-in records to JSON and back through a pair of free functions per type, which hand
 * the record to the shared write_as and read_as helpers. nlohmann::json finds these overloads by
 * argument-dependent lookup, so they have to stay in the records' own namespace.
 */
#include "common/backend/service/records_json.hpp"

#include "common/backend/tools/json/visit.hpp"

namespace service {

using ::tools::json::Keys;
using ::tools::json::read_as;
using ::tools::json::write_as;

void to_json(nlohmann::json& j, const LabelLanguage& v) { write_as<Keys::kSnakeCase>(j, v); }
// Reading uses the same key style as writing; if the two differed, a record would not survive the
// round trip.
void from_json(const nlohmann::json& j, LabelLanguage& v) { read_as<Keys::kSnakeCase>(j, v); }
void to_json(nlohmann::json& j, const FieldValidation& v) { write_as<Keys::kSnakeCase>(j, v); }
void from_json(const nlohmann::json& j, FieldValidation& v) { read_as<Keys::kSnakeCase>(j, v); }
void to_json(nlohmann::json& j, const StringFormatParameter& v) { write_as<Keys::kSnakeCase>(j, v); }
void from_json(const nlohmann::json& j, StringFormatParameter& v) { read_as<Keys::kSnakeCase>(j, v); }
void to_json(nlohmann::json& j, const FieldInfo& v) { write_as<Keys::kSnakeCase>(j, v); }
void from_json(const nlohmann::json& j, FieldInfo& v) { read_as<Keys::kSnakeCase>(j, v); }
// The keys come from visit(), so SysName travels as "sys_name", and a member left out of visit()
// would not reach the JSON.
void to_json(nlohmann::json& j, const MsTransportInfoResponse& v) { write_as<Keys::kSnakeCase>(j, v); }
void from_json(const nlohmann::json& j, MsTransportInfoResponse& v) { read_as<Keys::kSnakeCase>(j, v); }
void to_json(nlohmann::json& j, const FieldValue& v) { write_as<Keys::kSnakeCase>(j, v); }
void from_json(const nlohmann::json& j, FieldValue& v) { read_as<Keys::kSnakeCase>(j, v); }
void to_json(nlohmann::json& j, const ResultDatasetList& v) { write_as<Keys::kSnakeCase>(j, v); }
void from_json(const nlohmann::json& j, ResultDatasetList& v) { read_as<Keys::kSnakeCase>(j, v); }

}  // namespace service
