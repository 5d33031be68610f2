// Image exports through the real renderer (its built binary with Chromium): the page, served beside the
// payload route, fetches its payload by the "hash" of its address and only then shows #ready.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>

#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/eventually.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "dashboard/backend/api/http/client-api/renderer/renderer.hpp"
#include "dashboard/backend/internal/services/export-service/image_export.hpp"
#include "dashboard/backend/internal/services/export-service/testing_renderer.hpp"

namespace dashboard::internal::services::export_service {
namespace {

using namespace std::chrono_literals;
using namespace tools::remote::gateway_client::testing;
using tools::http::Context;

// The id changes to "ready" as the last step, after the text and size are set, so a renderer
// waiting for #ready cannot capture the half-built box. If the payload route refuses the key, the
// promise is rejected and #ready never appears.
constexpr const char* kPage = R"(<!DOCTYPE html><html><body style="margin:0"><div id="box">wait</div><script>
const key = new URLSearchParams(location.search).get('hash');
fetch('/api/v1/renderer/payload/' + key).then(r => r.ok ? r.json() : Promise.reject(r.status)).then(p => {
  const box = document.getElementById('box');
  box.textContent = p.title;
  box.style.cssText = 'width:300px;height:200px;background:#0a0';
  box.id = 'ready';
});
</script></body></html>)";

// Runs the whole round trip twice, once as PNG and once as PDF. The exporter and the payload route
// share one store, which is how the page can fetch what the exporter parked.
TEST(RendererExport, PagesFetchTheirPayloadOnceAndRender) {
  tools::testing::TempDir dir;
  tools::platform::TimerService timers;
  auto payloads = repository::NewRendererRepository(timers, 300s);
  api::http::client_api::renderer::Handler routes(payloads, tools::rest_service::NewRestService());
  // Atomic because the route runs on another thread while this one is blocked in ExportImage,
  // waiting for the picture.
  std::atomic<int> served{0}, refused{0};
  tools::http::Engine front;
  front.GET("/layer", [](Context& c) { c.data(200, "text/html", kPage); });
  front.GET("/api/v1/renderer/payload/:key", [&](Context& c) {
    // Has to come before the count below, which reads the status that this call leaves in the
    // response.
    routes.GetPayload(c);
    ++(c.response().status == 200 ? served : refused);
  });
  // Started after both routes are registered. Being declared later than the routes and counters,
  // it is also destroyed before them.
  tools::http::testing::TestServer front_server(front);

  // The constructor already launches the process; Started then waits for its browser driver, and
  // the exports need that driver.
  testing::RunningRenderer running(dir.path());
  ASSERT_TRUE(running.Started()) << running.output();
  auto& renderer = running.child();

  FakeGateway gw;
  // The client looks the renderer up by this name, so the entry leads it to the child's own port.
  gw.set("renderer", running.url());
  auto log = std::make_shared<tools::logging::Logger>();
  ImageExporter images(tools::remote::renderer_client::NewRendererHTTPClient(
                           TestHTTP(), TestGatewayClient(gw, TestHTTP()), FastOptions()),
                       payloads, log);

  auto png = images.ExportImage(tools::platform::Ctx(), {.Filename = "layer",
                                                         .Url = front_server.url("/layer?tab=2"),
                                                         .Selector = "#ready",
                                                         .ExportTo = "png",
                                                         .Payload = R"({"title": "Sales"})",
                                                         .Width = 960,
                                                         .Height = 540});
  ASSERT_TRUE(png.has_value()) << png.error().what() << renderer.out_text();
  const std::string bytes{std::istreambuf_iterator<char>(**png), std::istreambuf_iterator<char>()};
  // A PNG file begins with one non-text byte followed by the letters "PNG", hence the offset of 1.
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  EXPECT_EQ(served.load(), 1);  // fetched once, and gone from the store after

  // This export parks its payload under another new key, so the page is served a second time and
  // the count rises from 1 to 2.
  auto pdf = images.ExportImage(tools::platform::Ctx(), {.Filename = "layer",
                                                         .Url = front_server.url("/layer"),
                                                         .Selector = "#ready",
                                                         .ExportTo = "pdf",
                                                         .Payload = R"({"title": "Pdf"})",
                                                         .Width = 960,
                                                         .Height = 540,
                                                         .Dpi = 96});
  ASSERT_TRUE(pdf.has_value()) << pdf.error().what();
  const std::string doc{std::istreambuf_iterator<char>(**pdf), std::istreambuf_iterator<char>()};
  std::ofstream(dir.path() / "x.pdf", std::ios::binary) << doc;
  auto info = tools::testing::run_to_end({"/usr/bin/pdfinfo", (dir.path() / "x.pdf").string()}, {}, dir.path());
  // 960 and 540 pixels at 96 dpi are 10 and 5.625 inches, at 72 points each.
  EXPECT_NE(info.out.find("720 x 405 pts"), std::string::npos) << info.out;
  EXPECT_EQ(served.load(), 2);
  // No page asked for an unknown key or for one already taken.
  EXPECT_EQ(refused.load(), 0);

  // The renderer must end by itself on SIGTERM, with status 0 and within a minute; its error
  // output is shown if it does not.
  renderer.signal(SIGTERM);
  EXPECT_EQ(renderer.wait(60s), 0) << renderer.err_text();
}

}  // namespace
}  // namespace dashboard::internal::services::export_service
