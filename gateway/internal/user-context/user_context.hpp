#pragma once
// The context every registry operation and use case takes: the request's Ctx (deadline, cancellation,
// values) and, when it was made from an HTTP request, that request.

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/platform/ctx.hpp"

namespace gateway::internal::user_context {

class UserContext {
 public:
  // A background context (start-up, background tasks): no request.
  UserContext() = default;
  explicit UserContext(tools::platform::Ctx ctx) : ctx_(std::move(ctx)) {}
  // Made from an HTTP request; the request must outlive the context.
  explicit UserContext(tools::http::Context& c) : ctx_(c.ctx()), req_(&c.request()), client_ip_(c.client_ip()) {}

  const tools::platform::Ctx& ctx() const { return ctx_; }
  // The incoming request, or nullptr when the context was not made from one.
  const tools::http::Request* GetRequestCtx() const { return req_; }
  const std::string& client_ip() const { return client_ip_; }

 private:
  tools::platform::Ctx ctx_;
  const tools::http::Request* req_ = nullptr;
  std::string client_ip_;
};

}  // namespace gateway::internal::user_context
