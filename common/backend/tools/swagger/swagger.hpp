#pragma once
// The OpenAPI browser page every service serves under "/swagger/*any" (the gateway under its own prefix):
//
//   engine.GET("/swagger/*any", tools::swagger::Page([] { return my_document(); }));
//
// The last segment of the path selects what is answered: "index.html" (the page, which loads "doc.json"
// beside it), "doc.json" (the service's OpenAPI document; 500 when the service has none), or one of the
// page's own style sheets, scripts and icons, which are built into the executable. Other names answer 404
// "Not Found", other methods 405.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/backend/tools/http/context.hpp"

namespace tools::swagger {

// The service's document, read on every request for "doc.json"; nullopt when none is registered.
using Document = std::function<std::optional<std::string>()>;

tools::http::Handler Page(Document doc);

// One of the page's files by name ("index.html", "swagger-ui.css", ...): its bytes and content type.
struct Asset {
  std::string_view bytes;
  std::string_view content_type;
};
std::optional<Asset> FindAsset(std::string_view name);

}  // namespace tools::swagger
