#pragma once
// Renders pages to pictures: one page on a pooled browser session (size the window, open the URL, wait
// for the selector, screenshot), or several at once on the renderer's bounded executor. Each step of a
// render has a deadline; the browser command running at its deadline, or at Stop, is ended with the
// session.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "services/renderer/internal/image-converter/image_converter.hpp"
#include "services/renderer/internal/selenium-server/selenium_server.hpp"

namespace services::renderer::renderer_service {

using tools::platform::Ctx;
using tools::platform::Result;

struct RenderRequest {
  std::string key;
  std::string url;
  std::string type;
  std::string selector;
  std::optional<int64_t> height;
  std::optional<int64_t> width;
};

struct RenderMultipleResponseValue {
  std::string data;
  std::string error;
  std::string type;
};

// The batch's answers by key, and the keys in the order of the requests.
struct RenderMultipleResponse {
  std::map<std::string, RenderMultipleResponseValue> entries;
  std::vector<std::string> order;
};

class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual Result<std::string> RenderSingle(const Ctx& ctx, const RenderRequest& r) = 0;
  virtual RenderMultipleResponse RenderMultiple(const Ctx& ctx, std::vector<RenderRequest> list) = 0;
  // Ends the renders that are running (their sessions are dropped) and fails the ones that follow; for the
  // shut-down, before the HTTP server waits for its handlers.
  virtual void Stop() = 0;
};

struct Options {
  // The longest wait for a page's selector.
  std::chrono::milliseconds render_timeout = std::chrono::seconds(300);
  // The deadline of the navigation and of the screenshot (the service gives them the render time limit).
  std::chrono::milliseconds command_timeout = std::chrono::seconds(300);
  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(100);
  // The largest window width or height a render may ask for, in pixels.
  int64_t max_window_size = 8192;
  // The renders of batches that run at once (the session pool's maximum).
  std::size_t batch_threads = 20;
};

std::shared_ptr<Renderer> NewRenderer(Options o, std::shared_ptr<selenium_server::SeleniumServer> server,
                                      std::shared_ptr<image_converter::Service> converter,
                                      std::shared_ptr<tools::logging::Logger> log);

}  // namespace services::renderer::renderer_service
