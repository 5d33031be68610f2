#pragma once
// The gateway's OpenAPI 2.0 document ("doc.json"); tools/swagger serves the page that shows it.

#include <string_view>

namespace gateway::docs {

std::string_view SwaggerDoc();

}  // namespace gateway::docs
