#pragma once
// The gateway's OpenAPI 2.0 document ("doc.json") and the page that shows it.

#include <string_view>

namespace gateway::docs {

std::string_view SwaggerDoc();
std::string_view SwaggerPage();

}  // namespace gateway::docs
