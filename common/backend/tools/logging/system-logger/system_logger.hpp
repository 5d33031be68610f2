#pragma once
// The system log: text lines carrying the service's identity (serviceName, serviceVersion, instanceID)
// and the current trace, written only through the logger's hooks (file, standard output, logs exchange).
// Its formatter is WithTraceId around WithDatetime around the text form with the time as
// "YYYY-MM-DD hh:mm:ss" (local), the message under "message" and the level under "logLevel"; the
// JSON form (one object per line, no time key) is the dashboard's variant.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"

namespace tools::logging::system_logger {

enum class Form { Text, JSON };

class SystemLogger : public LogEntry, public LineLogger {
 public:
  explicit SystemLogger(LogEntry e) : LogEntry(std::move(e)) {}
  // Info and error lines bound to the context (the toolkit's line-logger operations).
  void InfoStr(const Ctx& ctx, const std::string& text) override { with_ctx(ctx).info(text); }
  void ErrorStr(const Ctx& ctx, const std::string& text) override { with_ctx(ctx).error(text); }
};

// The formatter of the system log's lines.
std::shared_ptr<Formatter> NewSystemFormatter(Form form = Form::Text);

std::shared_ptr<SystemLogger> NewSystemLogger(const std::string& service_name, uint64_t instance_id,
                                              const std::string& service_version,
                                              std::vector<std::shared_ptr<Hook>> hooks, Form form = Form::Text);

}  // namespace tools::logging::system_logger
