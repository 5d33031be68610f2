#pragma once
// The access-log step: one line per request, written after the rest of the chain, through the
// configured formatter and logger (error level when handlers attached errors, else info).
//
//   engine.use(LogMiddleware({.Logger = system_log, .Formatter = fmt, .SkipPaths = {"/api/health-check"}}));
//
// Credentials never reach the line: the formatter sees the request with its sensitive headers, query
// values and body redacted, the path with sensitive query values redacted, a captured response body with
// sensitive JSON values redacted; finally every credential value the request carried, and each configured
// secret (the module secret), is scrubbed from the formatted text.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/logging/logger.hpp"

namespace tools::module {

struct LogParams {
  const http::Request* Request = nullptr;  // redacted copy
  std::chrono::system_clock::time_point TimeStamp;
  int StatusCode = 0;
  std::chrono::nanoseconds Latency{0};
  std::string ClientIP;
  std::string Method;
  std::string Path;  // with "?" and the (redacted) query when there is one
  std::string ErrorMessage;
  long long BodySize = -1;
  // The request's key/value store (read with Keys->get(...)).
  const http::Context* Keys = nullptr;
  std::string ResponseBody;
};

struct LoggerConfig {
  // Where the lines go (required: LogMiddleware stops the process with "is nil!" without one).
  std::shared_ptr<logging::LineLogger> Logger;
  std::function<std::string(const LogParams&)> Formatter;
  // False for a formatter that never reads LogParams::Request (then left null, and no redacted copy of
  // the request is made).
  bool FormatterReadsRequest = true;
  std::vector<std::string> SkipPaths;
  bool WithResponse = false;
  // Texts that must never appear in a line (the module secret).
  std::vector<std::string> Secrets;
};

// A line when no formatter is given: "[ACCESS] <time> | <status> | <latency> | <ip> | <method> <path>".
std::string default_log_formatter(const LogParams& p);

http::Handler LogMiddleware(LoggerConfig config);

}  // namespace tools::module
