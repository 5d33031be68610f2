#pragma once
// A small WebDriver client: the commands the renderer needs (new session, set window size, navigate,
// find element, is element enabled, take screenshot, end session), in the dialect the server reports
// for the session (the JSON wire protocol or W3C).
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace services::renderer::webdriver {

using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

class Session {
 public:
  Session(std::shared_ptr<const tools::http_client::Client> http, std::string base, std::string id, bool w3c);
  const std::string& id() const { return id_; }
  bool w3c() const { return w3c_; }

  // Sets the window's size; a window already of that size (set through this session) is left alone.
  Status SetWindowSize(const Ctx& ctx, int width, int height);
  Status Get(const Ctx& ctx, const std::string& url);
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
  int width_ = 0, height_ = 0;  // the size last set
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
