/*
 * Builds the access-log handler and its default line format. The handler runs the rest of the
 * chain, gathers the outcome into LogParams with sensitive parts redacted, formats it, and scrubs
 * leftover credential values from the text before logging. The configuration and skip list are
 * shared as const objects, so concurrent requests read them without a lock.
 */
#include "common/backend/tools/module/log_middleware.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <optional>
#include <unordered_set>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/module/redact.hpp"
#include "common/backend/tools/platform/duration.hpp"

namespace tools::module {

std::string default_log_formatter(const LogParams& p) {
  return fmt::format("[ACCESS] {:%Y/%m/%d - %H:%M:%S} | {:3d} | {:>13} | {:>15} | {:<7} {}\n{}",
                     std::chrono::floor<std::chrono::seconds>(p.TimeStamp), p.StatusCode,
                     platform::format_duration(p.Latency), p.ClientIP, p.Method, p.Path, p.ErrorMessage);
}

http::Handler LogMiddleware(LoggerConfig config) {
  auto skip = std::make_shared<const std::unordered_set<std::string>>(config.SkipPaths.begin(), config.SkipPaths.end());
  if (!config.Formatter) config.Formatter = default_log_formatter;
  (void)di::NotNil(config.Logger);
  auto cfg = std::make_shared<const LoggerConfig>(std::move(config));
  return [cfg, skip](http::Context& c) {
    if (skip->contains(c.request().path)) return c.next();
    const auto start = std::chrono::steady_clock::now();
    // Path and query are copied before the chain runs, so the line shows them as received even if
    // a handler changes the request.
    const std::string path = c.request().path;
    const std::string raw_query = c.request().raw_query;

    c.next();

    std::optional<http::Request> redacted;
    // The copy lives until the handler returns, so the pointer in p stays valid while the
    // formatter runs.
    if (cfg->FormatterReadsRequest) redacted = redact_request(c.request());
    LogParams p;
    p.Request = redacted ? &*redacted : nullptr;
    p.TimeStamp = std::chrono::system_clock::now();
    p.Latency = std::chrono::steady_clock::now() - start;
    p.StatusCode = c.response().status;
    p.ClientIP = c.client_ip();
    p.Method = c.method();
    p.Path = raw_query.empty() ? path : path + "?" + redact_query(raw_query);
    p.ErrorMessage = c.errors_text();
    const auto& res = c.response();
    // -1 means that nothing was produced: not written, no body and no file, as with a bare 204.
    p.BodySize = !res.written && res.body.empty() && !res.file ? -1 : static_cast<long long>(res.body_size());
    p.Keys = &c;
    if (cfg->WithResponse) p.ResponseBody = redact_json_text(res.body);

    auto secrets = request_secrets(c.request());
    secrets.insert(secrets.end(), cfg->Secrets.begin(), cfg->Secrets.end());
    // Longest first, over both lists: scrubbing "abcd" before "abcdef" would leave "ef" readable.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string line = scrub(cfg->Formatter(p), secrets);
    if (!p.ErrorMessage.empty()) cfg->Logger->ErrorStr(c.ctx(), line);
    else cfg->Logger->InfoStr(c.ctx(), line);
  };
}

}  // namespace tools::module
