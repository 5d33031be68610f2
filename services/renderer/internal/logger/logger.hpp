#pragma once
// The renderer's logging: text records on standard error and appended to one file (not rotated), the
// request fields of a single render on every record written for it.
#include <memory>
#include <string>

#include "common/backend/tools/logging/logger.hpp"

namespace services::renderer::logger {

// The single render's URL and selector, carried in the request's context.
struct LoggingRequestParams {
  std::string Selector;
  std::string Url;
};

// Adds "request-url" and "request-selector" to every record whose context carries LoggingRequestParams.
class ContextParsingHook : public tools::logging::Hook {
 public:
  std::vector<tools::logging::Level> levels() const override;
  tools::platform::Status fire(tools::logging::Entry& e) override;
};

// Standard error at the level, the context hook, and the file (created for the service's group only).
// A step that fails is the error naming it ("logger - Initialize MkdirAll failed", ...).
tools::platform::Result<std::shared_ptr<tools::logging::Logger>> Initialize(unsigned level, const std::string& path);

}  // namespace services::renderer::logger
