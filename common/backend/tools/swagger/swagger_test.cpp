/*
 * Runs the swagger page on a test server and checks what a client receives: status, content type
 * and body for the index, its assets and the document, then the refusals. The expected asset bytes
 * come from the directory KV_SWAGGER_UI_DIR names at build time, so what the server answers is
 * held to those files. A second test covers a service without a document.
 */
#include "common/backend/tools/swagger/swagger.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/test_server.hpp"

namespace tools::swagger {
namespace {

const platform::Ctx kCtx;

// A file that cannot be opened yields an empty string rather than an error, so callers have to
// check the size.
std::string file_bytes(const std::string& name) {
  std::ifstream in(std::string(KV_SWAGGER_UI_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SwaggerPage, ServesThePageItsAssetsAndTheDocument) {
  http::Engine e;
  e.any("/swagger/*any", {Page([] { return std::optional<std::string>(R"({"swagger":"2.0"})"); })});
  http::testing::TestServer ts(e);
  auto client = http::testing::no_redirect_client();

  auto index = client.get(kCtx, ts.url("/swagger/index.html"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<title>Swagger UI</title>"), std::string::npos);
  EXPECT_NE(index->body.find("url: \"doc.json\""), std::string::npos);

  // Every file the page links to is served byte for byte with the type of its extension.
  struct Case {
    const char* name;
    const char* type;
  };
  for (const Case& tc :
       {Case{"swagger-ui.css", "text/css; charset=utf-8"}, Case{"swagger-ui-bundle.js", "application/javascript"},
        Case{"swagger-ui-standalone-preset.js", "application/javascript"}, Case{"favicon-32x32.png", "image/png"},
        Case{"favicon-16x16.png", "image/png"}}) {
    SCOPED_TRACE(tc.name);
    // The link must be relative: "./" resolves beside index.html, so the page works under a
    // gateway's prefix too.
    EXPECT_NE(index->body.find(std::string("./") + tc.name), std::string::npos);
    auto r = client.get(kCtx, ts.url(std::string("/swagger/") + tc.name));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.get("Content-Type"), tc.type);
    const std::string want = file_bytes(tc.name);
    // Guards the comparison below, which would also pass if both the file and the answer were
    // empty.
    EXPECT_GT(want.size(), 100u);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of a whole script or
    // image.
    EXPECT_TRUE(r->body == want) << r->body.size() << " bytes against " << want.size();
  }

  auto doc = client.get(kCtx, ts.url("/swagger/doc.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  EXPECT_EQ(doc->body, R"({"swagger":"2.0"})");
  // Only the last segment counts.
  auto nested = client.get(kCtx, ts.url("/swagger/any/where/doc.json"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->body, R"({"swagger":"2.0"})");

  auto other = client.get(kCtx, ts.url("/swagger/other.txt"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "Not Found");
  auto post = client.send(kCtx, "POST", ts.url("/swagger/doc.json"), "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

TEST(SwaggerPage, NoDocumentAnswers500) {
  http::Engine e;
  // The optional is empty, which is how a service reports that it has no document.
  e.GET("/swagger/*any", Page([] { return std::optional<std::string>(); }));
  http::testing::TestServer ts(e);
  auto r = http::testing::no_redirect_client().get(kCtx, ts.url("/swagger/doc.json"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
}

}  // namespace
}  // namespace tools::swagger
