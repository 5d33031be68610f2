/*
 * Serves the Swagger UI page, its assets and the API document from one handler. The assets are
 * embedded at build time and reached through a small table; the handler takes the last part of the
 * request path as a name, asks the document callback for doc.json, and looks other names up with
 * FindAsset. The page links to its files by relative address, so the names in the HTML, the table
 * and the handler must agree.
 */
#include "common/backend/tools/swagger/swagger.hpp"

#include <array>

// The browser page's assets, copied from the pinned package that scripts/install.sh unpacks. They are
// linked in as read-only data, so a running service needs no folder of its own for them.
#define KV_SWAGGER_EMBED(sym, file)           \
  asm(".section .rodata\n"                    \
      ".balign 16\n"                          \
      ".global " #sym "_begin\n" #sym         \
      "_begin:\n"                             \
      ".incbin \"" KV_SWAGGER_UI_DIR "/" file \
      "\"\n"                                  \
      ".global " #sym "_end\n" #sym           \
      "_end:\n"                               \
      ".previous\n");                         \
  extern "C" const char sym##_begin[];        \
  extern "C" const char sym##_end[];

// The first argument must be unique, as it names two global symbols: kv_swagger_css gives
// kv_swagger_css_begin and kv_swagger_css_end. The assembler reads the file, so a missing one
// breaks the build, not the running service. The extern "C" declarations keep the C++ names equal
// to the assembly labels.
KV_SWAGGER_EMBED(kv_swagger_css, "swagger-ui.css")
KV_SWAGGER_EMBED(kv_swagger_bundle_js, "swagger-ui-bundle.js")
KV_SWAGGER_EMBED(kv_swagger_preset_js, "swagger-ui-standalone-preset.js")
KV_SWAGGER_EMBED(kv_swagger_favicon32, "favicon-32x32.png")
KV_SWAGGER_EMBED(kv_swagger_favicon16, "favicon-16x16.png")

namespace tools::swagger {
namespace {

constexpr std::string_view kIndex = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<title>Swagger UI</title>
<link rel="stylesheet" type="text/css" href="./swagger-ui.css">
<link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
<link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
<style>html { box-sizing: border-box; overflow-y: scroll; } body { margin: 0; background: #fafafa; }</style>
</head>
<body>
<div id="swagger-ui"></div>
<script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
<script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
<script>
window.onload = function() {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    layout: "StandaloneLayout"
  });
};
</script>
</body>
</html>
)";

// The content is the half-open range from begin to end; end points just past the last byte.
struct Entry {
  std::string_view name;
  std::string_view content_type;
  const char* begin;
  const char* end;
};

const std::array<Entry, 5>& entries() {
  static const std::array<Entry, 5> all = {{
      {"swagger-ui.css", "text/css; charset=utf-8", kv_swagger_css_begin, kv_swagger_css_end},
      {"swagger-ui-bundle.js", "application/javascript", kv_swagger_bundle_js_begin, kv_swagger_bundle_js_end},
      {"swagger-ui-standalone-preset.js", "application/javascript", kv_swagger_preset_js_begin,
       kv_swagger_preset_js_end},
      {"favicon-32x32.png", "image/png", kv_swagger_favicon32_begin, kv_swagger_favicon32_end},
      {"favicon-16x16.png", "image/png", kv_swagger_favicon16_begin, kv_swagger_favicon16_end},
  }};
  return all;
}

}  // namespace

// Names must match exactly. The length comes from the two symbols, not from a terminator, so
// images containing zero bytes are returned whole.
std::optional<Asset> FindAsset(std::string_view name) {
  if (name == "index.html") return Asset{kIndex, "text/html; charset=utf-8"};
  for (const auto& e : entries())
    if (e.name == name)
      return Asset{std::string_view(e.begin, static_cast<std::size_t>(e.end - e.begin)), e.content_type};
  return std::nullopt;
}

tools::http::Handler Page(Document doc) {
  return [doc = std::move(doc)](tools::http::Context& c) {
    // The abort keeps later handlers in the chain from running after the 405.
    if (c.method() != "GET" && c.method() != "HEAD") {
      c.status(405);
      c.abort();
      return;
    }
    std::string_view rest = c.param("any");
    // Folders before the last slash are ignored: "/a/doc.json" gives "doc.json". Without a slash,
    // rfind returns npos, and adding 1 wraps to 0, which keeps the whole text. A path ending in a
    // slash gives an empty name and so a 404.
    std::string_view name = rest.substr(rest.rfind('/') + 1);
    if (name == "doc.json") {
      // The document is asked for on each request, not cached. A missing callback and one that
      // returns nothing both end in the 500.
      auto body = doc ? doc() : std::nullopt;
      if (!body) return c.text(500, "Internal Server Error");
      return c.data(200, "application/json; charset=utf-8", std::move(*body));
    }
    if (auto a = FindAsset(name)) return c.data(200, std::string(a->content_type), std::string(a->bytes));
    c.text(404, "Not Found");
  };
}

}  // namespace tools::swagger
