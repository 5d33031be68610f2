#pragma once
// What a WebSocket event handler gets: the context (deadline, cancellation, values) and the raw payload.
// The server and the client each extend it with their own operations.

#include <any>
#include <exception>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::websocket {

// String-keyed values carried by a handler's context.
struct ContextValues {
  std::map<std::string, std::any, std::less<>> values;
};

class WSContext {
 public:
  WSContext(platform::Ctx ctx, std::string body) : ctx_(std::move(ctx)), body_(std::move(body)) {}
  virtual ~WSContext() = default;

  const platform::Ctx& Ctx() const { return ctx_; }
  const std::string& Body() const { return body_; }

  // Decodes the payload into target (anything nlohmann can convert to).
  template <class T>
  platform::Status BindJSON(T& target) const {
    try {
      nlohmann::json::parse(body_.empty() ? std::string_view("null") : std::string_view(body_)).get_to(target);
    } catch (const std::exception& e) {
      return platform::fail(e.what());
    }
    return {};
  }

  // The value stored under key by WithValue, or nullptr.
  const std::any* Value(std::string_view key) const;

 protected:
  // The context with key = value added (the values of ctx() are kept).
  platform::Ctx ctx_with_value(std::string key, std::any value) const;

  platform::Ctx ctx_;
  std::string body_;
};

// Runs an event's handlers in order with their context. A handler that throws ends the chain and is logged
// as recovered; the reader that queued the event goes on.
template <class Context, class Handlers>
void run_handlers(const Handlers& handlers, const std::shared_ptr<Context>& ctx, const logging::Logger& log) {
  try {
    for (auto& h : handlers) h(ctx);
  } catch (const std::exception& e) {
    log.error(std::string("recovered websocket handler: ") + e.what());
  } catch (...) {
    log.error("recovered websocket handler: unknown exception");
  }
}

}  // namespace tools::websocket
