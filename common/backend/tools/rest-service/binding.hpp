#pragma once
// Filling request records from JSON, from query/form values and files, and from path parameters.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/backend/tools/http/form.hpp"
#include "common/backend/tools/rest-service/record.hpp"

namespace tools::rest_service {

// Decodes a JSON document into the record (keys not in the record are ignored; null leaves a value
// alone, or clears an optional or a list). The error reads as the decoder's message.
platform::Status decode_json(RecordRef rec, const nlohmann::json& doc);
// Parses the body text first ("EOF" for an empty body).
platform::Status decode_json_text(RecordRef rec, std::string_view body);

// Fills fields from values by their names (form names; uri names when by_uri) and, for file fields,
// from the uploaded files.
platform::Status decode_values(RecordRef rec, const std::map<std::string, std::vector<std::string>>& values,
                               const std::vector<::tools::http::FormFile>* files, bool by_uri);

// Trims the text of every field marked "trim", in nested records and lists of records too.
void trim_record(RecordRef rec);
// Unicode-aware trim of leading and trailing white space.
std::string trim_space(std::string_view s);

}  // namespace tools::rest_service
