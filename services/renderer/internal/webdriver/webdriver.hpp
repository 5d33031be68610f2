#pragma once
// A small WebDriver client: the commands the renderer needs (new session, set window size, navigate,
// find element, is element enabled, take screenshot, end session, and one script that tells the
// browser's own error page from a page), in the dialect the server reports for the session (the JSON
// wire protocol or W3C).
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include <sys/types.h>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace services::renderer::webdriver {

using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

class Session {
 public:
  Session(std::shared_ptr<const tools::http_client::Client> http, std::string base, std::string id, bool w3c,
          pid_t browser_pid = 0);
  const std::string& id() const { return id_; }
  bool w3c() const { return w3c_; }
  // The browser's main process as the server reported it ("goog:processID"), or 0.
  pid_t browser_pid() const { return browser_pid_; }
  // True once a command got no answer (given up at its deadline or stop, or its connection failed): the
  // server may still be running it, and serves no other command of this session until it ends.
  bool interrupted() const { return interrupted_; }

  // Sets the window's size; sent every time, since the window may have changed since the last call.
  Status SetWindowSize(const Ctx& ctx, int width, int height);
  Status Get(const Ctx& ctx, const std::string& url);
  // The browser's error code ("ERR_CONNECTION_REFUSED", ...) when the window shows the browser's own
  // error page in place of the page (a navigation that failed), else none.
  Result<std::optional<std::string>> LoadError(const Ctx& ctx);
  // The element's reference, or none when no element matches.
  Result<std::optional<std::string>> FindElement(const Ctx& ctx, const std::string& css_selector);
  Result<bool> IsEnabled(const Ctx& ctx, const std::string& element);
  // The PNG bytes of the screenshot.
  Result<std::string> Screenshot(const Ctx& ctx);
  Status CloseWindow(const Ctx& ctx);
  // Ends the session (the browser quits).
  Status Quit(const Ctx& ctx);

 private:
  Result<nlohmann::json> call(const Ctx& ctx, const std::string& method, const std::string& path,
                              const nlohmann::json& body = nullptr);

  std::shared_ptr<const tools::http_client::Client> http_;
  std::string base_;
  std::string id_;
  bool w3c_;
  pid_t browser_pid_;
  bool interrupted_ = false;
};

// A new session at the server's URL (".../wd/hub") with the capabilities given as "desiredCapabilities"
// and, for W3C servers, under "capabilities"/"alwaysMatch".
Result<std::unique_ptr<Session>> NewRemote(const Ctx& ctx, std::shared_ptr<const tools::http_client::Client> http,
                                           const std::string& base, const nlohmann::json& capabilities);

// Payload of the "no such element" failure.
struct NoSuchElement : tools::platform::ErrorPayload {
  std::string message;
  std::string text() const override { return message; }
};

std::string Base64Decode(std::string_view in);

}  // namespace services::renderer::webdriver
