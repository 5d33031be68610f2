#pragma once
// Form fields of a plug-in's self-description and the look-up of the values that come back in the calls.

#include <string>
#include <string_view>
#include <vector>

#include "common/backend/service/records.hpp"

namespace source_plugins {

// One form field with labels ru / en and, when required, the rule "required".
service::FieldInfo FormField(std::string name, std::string type, std::string ru, std::string en, bool required = true,
                             bool secure = false, std::string value = "");

// The Value of the first field whose name is exactly `name` (case counts), as sent; "" when there is none.
std::string FieldValue(const std::vector<service::FieldValue>& fields, std::string_view name);

// The self-description of a file plug-in: the display name under "ru", the version, source kind 2, no
// handlers (the manager never checks its connection), connect view 0, query view 1, no form fields.
service::MsTransportInfoResponse FileSourceInfo(std::string display_name, std::string version);

}  // namespace source_plugins
