#pragma once
// The manager's three log streams: the application log (standard error and log_file), the system log
// (rotating system_log_file, standard output and, once registered, the logs exchange) and the audit log
// (the logs exchange, once registered); plus the adapter the cache store's mapper writes through.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/logging/system-logger/system_logger.hpp"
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
// appended to log_file (created first when missing). The entry point makes it and hands it on.
struct ApplicationLog {
  std::shared_ptr<tools::logging::Logger> logger;  // always made
  Status file;  // why log_file is not written to (the logger then writes to standard error only)
};
ApplicationLog Initialize(const LogSettings& s);
// The system log: the rotating system_log_file, standard output and, once registered, the logs exchange, each
// line with the service's identity. The entry point makes one (instance 0, no exchange copy) and hands it on;
// registration remakes its logger with the exchange hook and the instance id. Readers always see the logger
// of the moment; a part that writes system lines is handed this (or its line_logger()).
//
//   auto system = std::make_shared<SystemLogs>(settings, app_log);
//   system->current()->info("...");
//   system->Initialize(hooks, id);                 // at registration
//
// A system_log_file folder that cannot be made is reported on the application log.
class SystemLogs : public std::enable_shared_from_this<SystemLogs> {
 public:
  SystemLogs(LogSettings s, std::shared_ptr<tools::logging::Logger> app_log);
  ~SystemLogs();  // writes every line still queued
  void Initialize(const LogHooks& hooks, uint64_t instance_id);
  // Returns once every line logged before it is in the file and on standard output (lines are written
  // on a thread of their own).
  void flush() const;
  std::shared_ptr<tools::logging::system_logger::SystemLogger> current() const;
  // A line logger writing through current() (the access log, the outgoing exchanges); it keeps this alive.
  // Only for an instance owned by a std::shared_ptr.
  std::shared_ptr<tools::logging::LineLogger> line_logger() const;

 private:
  LogSettings settings_;
  std::shared_ptr<tools::logging::Logger> app_log_;
  mutable std::mutex m_;
  std::shared_ptr<tools::logging::system_logger::SystemLogger> logger_;
  std::shared_ptr<tools::logging::AsyncWriter> out_;  // the file and standard output
};

// The audit log: records of the users' actions with the manager's tags and the field remote=host:port. The
// composition root makes one and hands it on (a test makes its own); nothing else holds one.
//
//   AuditLog audit(settings, app_log);
//   audit.Initialize(hooks, 0);                // at the start; registration calls it again with the instance id
//   audit.Write(ctx, "Login", {{"auth_backend", "ldap"}}, {{"userLogin", name}, {"userID", id}});
//
// Before Initialize a record cannot be delivered: a warning naming the action goes to the application log.
class AuditLog {
 public:
  AuditLog(LogSettings s, std::shared_ptr<tools::logging::Logger> app_log)
      : settings_(std::move(s)), app_log_(std::move(app_log)) {}
  // (Re)made with the given hooks and instance identifier; safe while records are written.
  void Initialize(const LogHooks& hooks, uint64_t instance_id);
  // The logger now; nullopt until Initialize ran.
  std::optional<tools::logging::user_logger::UserLogger> Current() const;
  void Write(const Ctx& ctx, const tools::logging::user_logger::AuditAction& action,
             const std::vector<tools::logging::user_logger::AuditParam>& params = {},
             const tools::logging::Fields& user_fields = {}) const;

 private:
  LogSettings settings_;
  std::shared_ptr<tools::logging::Logger> app_log_;
  mutable std::mutex m_;
  std::optional<tools::logging::user_logger::UserLogger> logger_;
};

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
