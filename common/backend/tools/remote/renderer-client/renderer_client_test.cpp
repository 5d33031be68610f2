// The renderer client against a loopback renderer: request shape, retries of failed renderings, bytes.
#include "common/backend/tools/remote/renderer-client/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>

#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace tools::remote::renderer_client {
namespace {

using namespace gateway_client::testing;
using tools::http::Context;
namespace se = tools::server_errors;

const std::string kImage("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// The renderer's routes end with a slash; the client's paths are redirected there (307, body kept).
struct FakeRenderer : NotingPeer {
  FakeRenderer() {
    auto answer = [this](Context& c) {
      note(c.path() + " " + c.body());
      if (failures-- > 0) return c.text(400, "selector not found");
      c.data(200, "image/png", kImage);
    };
    e.POST("/render-file/", answer);
    e.POST("/render-zip/", answer);
    serve();
  }
  std::atomic<int> failures{0};
};

std::string read_all(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

TEST(RendererClient, RendersAndRetries) {
  FakeRenderer rr;
  FakeGateway gw;
  gw.set("renderer", rr.s->url(""));
  auto c = NewRendererHTTPClient(TestHTTP(), TestGatewayClient(gw, TestHTTP()), FastOptions());
  RenderRequest req{.key = "w1",
                    .url = "http://front/w/1",
                    .type = "png",
                    .selector = "#done",
                    .height = std::nullopt,
                    .width = std::nullopt};

  rr.failures = 1;  // fails once, then renders: the second attempt's picture
  auto img = c->RenderImage(platform::Ctx(), req);
  ASSERT_TRUE(img) << img.error().what();
  EXPECT_EQ(read_all(**img), kImage);
  const std::string body =
      R"({"key":"w1","url":"http://front/w/1","type":"png","selector":"#done","height":null,"width":null})";
  EXPECT_EQ(rr.taken(), (std::vector<std::string>{"/render-file/ " + body, "/render-file/ " + body}));

  rr.clear();
  rr.failures = 5;  // fails every time: three attempts, then 502 without the renderer's text
  auto bad = c->RenderZip(platform::Ctx(), {req, req});
  ASSERT_FALSE(bad);
  EXPECT_EQ(rr.taken().size(), 3u);
  EXPECT_EQ(rr.taken()[0], "/render-zip/ [" + body + "," + body + "]");
  auto* e = bad.error().find<se::ServiceError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HttpCode, 502);
  EXPECT_EQ(e->Type, "bad gateway");
  EXPECT_EQ(bad.error().what().find("selector not found"), std::string::npos);
}

}  // namespace
}  // namespace tools::remote::renderer_client
