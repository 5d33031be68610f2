#include "services/renderer/internal/renderer-service/renderer_service.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/backend/tools/platform/duration.hpp"

namespace services::renderer::renderer_service {

using tools::platform::Error;
using tools::platform::fail;
using tools::platform::fail_wrap;
using tools::platform::format_duration;
using tools::platform::Status;

namespace {

bool web_url(const std::string& url) {
  auto lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

class Service final : public Renderer {
 public:
  Service(Options o, std::shared_ptr<selenium_server::SeleniumServer> server,
          std::shared_ptr<image_converter::Service> converter, std::shared_ptr<tools::logging::Logger> log)
      : o_(o),
        server_(std::move(server)),
        converter_(std::move(converter)),
        log_(log->with_field("app", "renderer-service")) {}

  Result<std::string> RenderSingle(const Ctx& ctx, const RenderRequest& r) override {
    auto log = log_.with_ctx(ctx);
    // Only web pages: never a file or another scheme of the renderer's own machine.
    if (!web_url(r.url)) {
      return fail(Error(fmt::format("only http and https URLs can be rendered: {}", r.url))
                      .wrap("renderer_service service RenderSingle Get failed"));
    }
    std::vector<selenium_server::Option> opts{[&r](selenium_server::WebDriverParams& p) {
      if (r.width) p.width = static_cast<int>(*r.width);
      if (r.height) p.height = static_cast<int>(*r.height);
    }};
    auto wd = server_->GetWebDriver(ctx, opts);
    if (!wd) return fail_wrap(wd.error(), "renderer_service service RenderSingle GetWebDriver failed");
    // From here on the render runs to its end; the selector wait is bounded by the render time limit.
    Ctx work;
    auto t0 = std::chrono::steady_clock::now();
    if (auto st = (*wd)->Get(work, r.url); !st) {
      log.errorf("webDriver.Get() failed: {}", st.error().what());
      wd->Destroy();
      return fail_wrap(st.error(), "renderer_service service RenderSingle Get failed");
    }
    log.infof("WebDriver open page time: {}", format_duration(std::chrono::steady_clock::now() - t0));
    auto t1 = std::chrono::steady_clock::now();
    if (auto st = find_selector(work, **wd, r.selector); !st) {
      log.errorf("webDriver.WaitWithTimeout() failed: {}", st.error().what());
      wd->Release();
      return fail_wrap(st.error(), "renderer_service service RenderSingle WaitWithTimeout failed");
    }
    log.infof("Wait for selector time: {}", format_duration(std::chrono::steady_clock::now() - t1));
    auto png = (*wd)->Screenshot(work);
    if (!png) {
      log.errorf("screenshot failed: {}", png.error().what());
      wd->Destroy();
      return fail_wrap(png.error(), "renderer_service service RenderSingle Screenshot failed");
    }
    wd->Release();
    return png;
  }

  RenderMultipleResponse RenderMultiple(const Ctx& ctx, std::vector<RenderRequest> list) override {
    RenderMultipleResponse out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].key.empty()) list[i].key = std::to_string(i);
      out.order.push_back(list[i].key);
    }
    std::mutex m;
    {
      std::vector<std::jthread> tasks;
      tasks.reserve(list.size());
      for (const auto& req : list) {
        tasks.emplace_back([&, req] {
          RenderMultipleResponseValue v;
          v.type = req.type;
          try {
            if (req.selector.empty()) {
              v.error = "no selector specified";
            } else if (auto png = RenderSingle(ctx, req); !png) {
              v.error = png.error().what();
            } else if (auto img = converter_->ConvertImage(*png, "png", req.type); !img) {
              v.error = img.error().what();
            } else {
              v.data = std::move(*img);
            }
          } catch (const std::exception& e) {
            v.error = e.what();
          }
          std::lock_guard l(m);
          out.entries[req.key] = std::move(v);
        });
      }
    }
    return out;
  }

 private:
  Status find_selector(const Ctx& ctx, webdriver::Session& s, const std::string& selector) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (!selector.empty()) {
        auto el = s.FindElement(ctx, selector);
        if (el && *el) {
          auto enabled = s.IsEnabled(ctx, **el);
          if (!enabled) return fail_wrap(enabled.error(), "renderer_service service findSelector IsEnabled failed");
          if (*enabled) return {};
        }
      }
      auto waited = std::chrono::steady_clock::now() - start;
      if (waited >= o_.render_timeout) return fail(fmt::format("timeout after {}", format_duration(waited)));
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(o_.poll_interval, o_.render_timeout - waited));
    }
  }

  Options o_;
  std::shared_ptr<selenium_server::SeleniumServer> server_;
  std::shared_ptr<image_converter::Service> converter_;
  tools::logging::LogEntry log_;
};

}  // namespace

std::shared_ptr<Renderer> NewRenderer(Options o, std::shared_ptr<selenium_server::SeleniumServer> server,
                                      std::shared_ptr<image_converter::Service> converter,
                                      std::shared_ptr<tools::logging::Logger> log) {
  if (!server || !converter || !log) throw std::runtime_error("renderer_service NewRenderer: is nil!");
  return std::make_shared<Service>(o, std::move(server), std::move(converter), std::move(log));
}

}  // namespace services::renderer::renderer_service
