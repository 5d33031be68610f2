#pragma once
// JSON forms of the plug-in records that the manager hands on to the web client: the members listed
// in visit(), their keys in snake case ("MultiValue" -> "multi_value").

#include <nlohmann/json.hpp>

#include "common/backend/service/records.hpp"

namespace service {

void to_json(nlohmann::json& j, const LabelLanguage& v);
void from_json(const nlohmann::json& j, LabelLanguage& v);
void to_json(nlohmann::json& j, const FieldValidation& v);
void from_json(const nlohmann::json& j, FieldValidation& v);
void to_json(nlohmann::json& j, const StringFormatParameter& v);
void from_json(const nlohmann::json& j, StringFormatParameter& v);
void to_json(nlohmann::json& j, const FieldInfo& v);
void from_json(const nlohmann::json& j, FieldInfo& v);
void to_json(nlohmann::json& j, const MsTransportInfoResponse& v);
void from_json(const nlohmann::json& j, MsTransportInfoResponse& v);
void to_json(nlohmann::json& j, const FieldValue& v);
void from_json(const nlohmann::json& j, FieldValue& v);
void to_json(nlohmann::json& j, const ResultDatasetList& v);
void from_json(const nlohmann::json& j, ResultDatasetList& v);

}  // namespace service
