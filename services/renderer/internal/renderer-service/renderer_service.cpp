#include "services/renderer/internal/renderer-service/renderer_service.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "common/backend/tools/platform/duration.hpp"
#include "common/backend/tools/platform/executor.hpp"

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

// A window side given by the caller: from 1 to the maximum.
Status check_side(const char* name, const std::optional<int64_t>& v, int64_t max) {
  if (v && (*v < 1 || *v > max)) {
    return fail(Error(fmt::format("{} must be from 1 to {} pixels: {}", name, max, *v))
                    .wrap("renderer_service service RenderSingle WindowSize failed"));
  }
  return {};
}

class Service final : public Renderer {
 public:
  Service(Options o, std::shared_ptr<selenium_server::SeleniumServer> server,
          std::shared_ptr<image_converter::Service> converter, std::shared_ptr<tools::logging::Logger> log)
      : o_(o),
        server_(std::move(server)),
        converter_(std::move(converter)),
        log_(log->with_field("app", "renderer-service")),
        batch_({.name = "render-batch",
                .threads = 1,
                .max_threads = std::max<std::size_t>(o.batch_threads, 1),
                .on_error = [l = log_](std::string_view m) { l.error(std::string(m)); }}) {}

  ~Service() override {
    stop_.request_stop();
    batch_.stop(tools::platform::Executor::StopMode::drain);
  }

  void Stop() override { stop_.request_stop(); }

  Result<std::string> RenderSingle(const Ctx& ctx, const RenderRequest& r) override {
    auto log = log_.with_ctx(ctx);
    // Only web pages: never a file or another scheme of the renderer's own machine.
    if (!web_url(r.url)) {
      return fail(Error(fmt::format("only http and https URLs can be rendered: {}", r.url))
                      .wrap("renderer_service service RenderSingle Get failed"));
    }
    if (auto st = check_side("width", r.width, o_.max_window_size); !st) return fail(st.error());
    if (auto st = check_side("height", r.height, o_.max_window_size); !st) return fail(st.error());
    // The wait for a session ends with the caller's context or the renderer's stop.
    Ctx acquire = ctx.with_stop_token(stop_.get_token());
    if (stop_.stop_requested()) {
      return fail(Error("the renderer is stopping").wrap("renderer_service service RenderSingle GetWebDriver failed"));
    }
    std::vector<selenium_server::Option> opts{[&r](selenium_server::WebDriverParams& p) {
      if (r.width) p.width = static_cast<int>(*r.width);
      if (r.height) p.height = static_cast<int>(*r.height);
    }};
    auto wd = server_->GetWebDriver(acquire, opts);
    if (!wd) return fail_wrap(wd.error(), "renderer_service service RenderSingle GetWebDriver failed");
    // From here on the render no longer follows its caller. Each of its steps (the navigation, the
    // selector wait, the screenshot) has a deadline; the deadline or the renderer's stop ends the browser
    // command running then, and the session is dropped.
    Ctx work = Ctx().with_stop_token(stop_.get_token());
    auto t0 = std::chrono::steady_clock::now();
    if (auto st = open_page(work.with_timeout(o_.command_timeout), **wd, r.url); !st) {
      log.errorf("webDriver.Get() failed: {}", st.error().what());
      wd->Destroy();
      return fail_wrap(st.error(), "renderer_service service RenderSingle Get failed");
    }
    log.infof("WebDriver open page time: {}", format_duration(std::chrono::steady_clock::now() - t0));
    auto t1 = std::chrono::steady_clock::now();
    if (auto st = find_selector(work, **wd, r.selector); !st) {
      log.errorf("webDriver.WaitWithTimeout() failed: {}", st.error().what());
      // The session stays usable unless a command of the wait was given up.
      if ((*wd)->interrupted()) {
        wd->Destroy();
      } else {
        wd->Release();
      }
      return fail_wrap(st.error(), "renderer_service service RenderSingle WaitWithTimeout failed");
    }
    log.infof("Wait for selector time: {}", format_duration(std::chrono::steady_clock::now() - t1));
    // A page that went on to a failed navigation after it opened shows the browser's error page.
    Ctx shot = work.with_timeout(o_.command_timeout);
    if (auto st = loaded(shot, **wd); !st) {
      log.errorf("webDriver.Get() failed: {}", st.error().what());
      wd->Destroy();
      return fail_wrap(st.error(), "renderer_service service RenderSingle Get failed");
    }
    auto png = (*wd)->Screenshot(shot);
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
    std::condition_variable done;
    std::size_t left = list.size();
    auto store = [&](const RenderRequest& req, RenderMultipleResponseValue v) {
      std::lock_guard l(m);
      out.entries[req.key] = std::move(v);
      if (--left == 0) done.notify_all();
    };
    // The entries run on the renderer's executor, at most as many at once as the pool has sessions.
    for (const auto& req : list) {
      auto submitted = batch_.submit(
          [&, req] {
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
            store(req, std::move(v));
          },
          ctx.with_stop_token(stop_.get_token()));
      if (!submitted) {
        RenderMultipleResponseValue v;
        v.type = req.type;
        v.error = submitted.error().wrap("renderer_service service RenderMultiple Submit failed").what();
        store(req, std::move(v));
      }
    }
    std::unique_lock l(m);
    done.wait(l, [&] { return left == 0; });
    return out;
  }

 private:
  // Navigates; a navigation that ends on the browser's error page is a failure too.
  Status open_page(const Ctx& ctx, webdriver::Session& s, const std::string& url) {
    if (auto st = s.Get(ctx, url); !st) return st;
    return loaded(ctx, s);
  }

  Status loaded(const Ctx& ctx, webdriver::Session& s) {
    auto err = s.LoadError(ctx);
    if (!err) return fail(err.error());
    if (*err) return fail(fmt::format("the page could not be loaded: {}", **err));
    return {};
  }

  // Checks at once and then every poll interval until the element is there and enabled, or the time limit
  // has passed since the wait began. A check is a browser command with a deadline of its own, so one that
  // is under way when the time is up ends normally and the session stays usable.
  Status find_selector(const Ctx& ctx, webdriver::Session& s, const std::string& selector) {
    auto start = std::chrono::steady_clock::now();
    auto end = start + o_.render_timeout;
    for (;;) {
      if (!selector.empty()) {
        Ctx check = ctx.with_timeout(o_.command_timeout);
        auto el = s.FindElement(check, selector);
        if (el && *el) {
          auto enabled = s.IsEnabled(check, **el);
          if (!enabled) return fail_wrap(enabled.error(), "renderer_service service findSelector IsEnabled failed");
          if (*enabled) return {};
        }
      }
      if (auto e = ctx.err()) return fail(*e);  // the renderer's stop
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return fail(fmt::format("timeout after {}", format_duration(now - start)));
      ctx.sleep_for(std::min<std::chrono::steady_clock::duration>(o_.poll_interval, end - now));
    }
  }

  Options o_;
  std::shared_ptr<selenium_server::SeleniumServer> server_;
  std::shared_ptr<image_converter::Service> converter_;
  tools::logging::LogEntry log_;
  std::stop_source stop_;
  tools::platform::Executor batch_;  // last: its tasks use the members above
};

}  // namespace

std::shared_ptr<Renderer> NewRenderer(Options o, std::shared_ptr<selenium_server::SeleniumServer> server,
                                      std::shared_ptr<image_converter::Service> converter,
                                      std::shared_ptr<tools::logging::Logger> log) {
  if (!server || !converter || !log) throw std::runtime_error("renderer_service NewRenderer: is nil!");
  return std::make_shared<Service>(o, std::move(server), std::move(converter), std::move(log));
}

}  // namespace services::renderer::renderer_service
