#pragma once
// Audit hook base and the no-publish marker the log-copy hooks set and test.

#include <vector>

#include "common/backend/tools/logging/logger.hpp"

namespace tools::logging::hooks {

// The base of audit hooks: receives the audit level only.
class BaseAudit : public Hook {
 public:
  std::vector<Level> levels() const override { return {Level::Audit}; }
};

// A context value meaning "do not copy lines of this context to the logs exchange".
struct NoPublish {};
tools::platform::Ctx with_no_publish(const tools::platform::Ctx& ctx);
bool has_no_publish(const tools::platform::Ctx& ctx);

}  // namespace tools::logging::hooks
