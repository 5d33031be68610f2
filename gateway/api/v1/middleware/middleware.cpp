/*
 * Implements the steps that wrap or guard a request: they log it, time and count it, turn
 * exceptions into a 500, or refuse it. Code before c.next() runs on the way in and code after it
 * on the way out. ExecutionTimeStart must run before ExecutionTimeEnd, which reads the stamp left
 * in the Context.
 */
#include "gateway/api/v1/middleware/middleware.hpp"

#include <fmt/format.h>

#include "common/backend/tools/platform/duration.hpp"
#include "common/backend/tools/platform/secret_compare.hpp"

namespace gateway::api::v1::middleware {

using tools::http::Context;

std::string mask_token(std::string_view q) {
  std::string out;
  std::size_t i = 0;
  // The <= gives the empty piece after a trailing '&' its turn, so "a&" comes back unchanged
  // instead of as "a".
  while (i <= q.size() && !q.empty()) {
    std::size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view pair = q.substr(i, j - i);
    auto eq = pair.find('=');
    // The i > 0 test keeps a leading '&', when out is still empty at the second piece.
    if (!out.empty() || i > 0) out += '&';
    // The name must match exactly: "tokens=1" is copied as is, and so is a bare "token", which has
    // no value to hide.
    if (pair.substr(0, eq) == "token" && eq != std::string_view::npos) out += "token=***";
    else out += pair;
    i = j + 1;
    if (j == q.size()) break;
  }
  return out;
}

tools::http::Handler AccessLog(std::shared_ptr<tools::logging::Logger> log) {
  return [log](Context& c) {
    auto t0 = std::chrono::steady_clock::now();
    c.next();
    auto took = std::chrono::steady_clock::now() - t0;
    log->infof("| {} |    {} | {} {} {}\n", c.response().status, tools::platform::format_duration(took), c.method(),
               c.request().raw_path, mask_token(c.request().raw_query));
  };
}

void ExecutionTimeStart::Handle(Context& c) const {
  c.set_value(std::make_shared<ExecutionTimeStartValue>(ExecutionTimeStartValue{std::chrono::steady_clock::now()}));
  c.next();
}

void ExecutionTimeEnd::Handle(Context& c) const {
  // Without a stamp no time is reported, but the request is still counted.
  if (const auto* start = c.value<ExecutionTimeStartValue>())
    stats_.AppendNetworkTime(std::chrono::steady_clock::now() - start->at);
  if (c.response().status < 400) stats_.IncSuccessRequests();
  else stats_.IncFailedRequests();
  c.abort();
}

void RecoveryMiddleware::Recover(Context& c) const {
  std::string what;
  try {
    c.next();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown panic";
  }
  log_->errorf("RecoveryMiddleware Recover {}", what);
  // Drops headers set before the exception, which described an answer that will not be sent.
  c.response().headers.clear();
  c.text(500, "RecoveryMiddleware Recover: " + what);
  c.abort();
}

bool from_trusted(const tools::http::TrustedProxies& nets, const tools::http::Request& r) {
  return nets.contains(tools::http::host_of(r.remote_address));
}

tools::http::Handler ModuleTokenOnly(std::string token) {
  return [token = std::move(token)](Context& c) {
    // The empty check comes first because an empty header would compare equal to an empty token.
    if (token.empty() || !tools::platform::constant_time_equal(c.header("Module-Token"), token)) {
      c.abort_with_status(401);
      return;
    }
    c.next();
  };
}

tools::http::Handler TrustedOnly(std::shared_ptr<const tools::http::TrustedProxies> nets) {
  return [nets](Context& c) {
    if (!from_trusted(*nets, c.request())) {
      c.abort_with_status(403);
      return;
    }
    c.next();
  };
}

}  // namespace gateway::api::v1::middleware
