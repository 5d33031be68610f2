#pragma once
// The manager's three log streams: the application log (standard error and log_file), the system log
// (rotating system_log_file, standard output and, once registered, the logs exchange) and the audit log
// (the logs exchange, once registered); plus the adapter the cache store's mapper writes through.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"

namespace manager::internal::logs {

using tools::platform::Ctx;
using tools::platform::Status;

// The settings of the manager's configuration record used here (filled by the manager's wiring).
struct LogSettings {
  std::string log_file = "/tmp/KESTROVANE_MANAGER.log";
  std::string system_log_file = "/tmp/KESTROVANE_SYSTEM_MANAGER.log";
  int log_level = 5;
  std::string http_host = "127.0.0.1";
  int http_port = 6001;
  std::string version;  // "1.0.0" when empty
  uint64_t system_log_max_bytes = 500ull * 1024 * 1024;
};

// What the dependency container hands to the registration step: the two log-copy hooks.
struct LogHooks {
  std::shared_ptr<tools::logging::Hook> rabbitmq_hook;       // system lines
  std::shared_ptr<tools::logging::Hook> rabbitmq_user_hook;  // audit records
};

inline constexpr const char* kServiceName = "manager";
std::string service_version(const LogSettings& s);

// The application log: text lines with "YYYY-MM-DD hh:mm:ss" times at log_level, to standard error and
// appended to log_file (created first when missing).
Status Initialize(const LogSettings& s);
// The first system logger: rotating file and standard output, instance 0, no exchange copy.
void DefaultSystemLoggerInit(const LogSettings& s);
// The final system logger once the gateway answered: as above plus the exchange hook.
void InitializeSystemLogger(const LogSettings& s, const LogHooks& hooks, uint64_t instance_id);
// The audit logger once the gateway answered, with the manager's tags and the field remote=host:port.
void InitializeUserLogger(const LogSettings& s, const LogHooks& hooks, uint64_t instance_id);

// The process-wide audit logger; nullopt until InitializeUserLogger ran.
std::optional<tools::logging::user_logger::UserLogger> CurrentUserLogger();
// Writes an audit record through the current audit logger; before registration the record cannot be
// delivered and a warning naming the action goes to the application log instead.
void Audit(const Ctx& ctx, const tools::logging::user_logger::AuditAction& action,
           const std::vector<tools::logging::user_logger::AuditParam>& params = {},
           const tools::logging::Fields& user_fields = {});

// The manager's audit actions and their tags.
const tools::logging::user_logger::TagsMap& ManagerTagsMap();

// The adapter through which the cache store's mapper writes to the application log. Its level is its own:
// LogMode changes what this adapter passes on (1 fatal, 2 error, 3 warning, 4 info; 1 silences the
// mapper's lines), never the application log's level, so opening a cache engine leaves every other
// line of the process as it was.
class MapperLogger {
 public:
  explicit MapperLogger(std::shared_ptr<tools::logging::Logger> l) : logger_(std::move(l)) {}
  MapperLogger& LogMode(int level);
  int level() const { return level_.load(); }
  template <class... A>
  void Info(const Ctx& ctx, fmt::format_string<A...> f, A&&... a) {
    if (passes(4)) logger_->with_ctx(ctx).infof(f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warn(const Ctx& ctx, fmt::format_string<A...> f, A&&... a) {
    if (passes(3)) logger_->with_ctx(ctx).warnf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void Error(const Ctx& ctx, fmt::format_string<A...> f, A&&... a) {
    if (passes(2)) logger_->with_ctx(ctx).errorf(f, std::forward<A>(a)...);
  }
  // Statements are never logged.
  template <class... A>
  void Trace(A&&...) {}

 private:
  bool passes(int line_level) const { return line_level <= level_.load(); }
  std::shared_ptr<tools::logging::Logger> logger_;
  std::atomic<int> level_{4};
};

}  // namespace manager::internal::logs
