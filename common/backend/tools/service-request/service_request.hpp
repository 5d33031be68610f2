#pragma once
// The request frame of the small services (logkeeper, notifications): binding with validation and the
// error answers, the caller's context, the metadata-database extractor, the health check, the process
// metrics and the access-log line.
//
//   auto rest = NewRestService(system_log);
//   RequestList req;
//   if (auto st = rest->Bind(c, req, BindKind::Query); !st) return rest->ResponseError(c, st.error());
//
// Binding decodes, sanitises and validates through the toolkit's REST helper; a value that does not decode
// into its field is answered 400 "received unexpected data types" with the decoder's text in `error`.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/backend/app-types/type-module/user_access_info.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/proc-stats/proc_stats.hpp"
#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/http/context.hpp"
#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace tools::service_request {

namespace http = ::tools::http;
namespace platform = ::tools::platform;
using ::app_types::type_module::UserAccessInfo;
using ::tools::rest_service::BindKind;
using ::tools::rest_service::RecordRef;
using ::tools::server_errors::ServiceError;

class RestService {
 public:
  // log: the service log (required: a null one stops the process with "is nil!").
  explicit RestService(std::shared_ptr<logging::Logger> log);

  platform::Status Bind(http::Context& c, RecordRef target, BindKind kind);
  platform::Status BindUri(http::Context& c, RecordRef target);
  // Answers the error and stops the chain: a ServiceError in the chain with its own status, anything
  // else 500 "Unhandled error" with the full text under `error` (and an error line in the log).
  void ResponseError(http::Context& c, const platform::Error& err);
  platform::Status Sanitize(const platform::Ctx& ctx, RecordRef target);
  platform::Status Validate(const platform::Ctx& ctx, RecordRef target);

  template <class T>
  platform::Status Bind(http::Context& c, T& target, BindKind kind) {
    return Bind(c, ::tools::rest_service::record_ref(target), kind);
  }
  template <class T>
  platform::Status BindUri(http::Context& c, T& target) {
    return BindUri(c, ::tools::rest_service::record_ref(target));
  }
  template <class T>
  platform::Status Validate(const platform::Ctx& ctx, T& target) {
    return Validate(ctx, ::tools::rest_service::record_ref(target));
  }

 private:
  platform::Status finish(http::Context& c, RecordRef target, const char* sanitize_ctx, const char* validate_ctx);
  std::shared_ptr<logging::Logger> log_;
  std::shared_ptr<::tools::rest_service::Service> inner_;
};

std::shared_ptr<RestService> NewRestService(std::shared_ptr<logging::Logger> log);

// The ServiceError kinds of these services (type word and title are fixed pairs).
ServiceError Forbidden(std::string message);

// The caller of a use-case operation: a context plus the caller's access snapshot and the system flag,
// each asked of the parent when this level has none.
class UserContext {
 public:
  explicit UserContext(platform::Ctx ctx) : ctx_(std::move(ctx)) {}
  // The context of a request made by the holder of this snapshot.
  static UserContext ForUser(platform::Ctx ctx, UserAccessInfo info) {
    UserContext u(std::move(ctx));
    u.info_ = std::move(info);
    return u;
  }
  static UserContext System(platform::Ctx ctx) {
    UserContext u(std::move(ctx));
    u.system_ = true;
    return u;
  }
  UserContext with_parent(std::shared_ptr<const UserContext> parent) const {
    UserContext u = *this;
    u.parent_ = std::move(parent);
    return u;
  }

  const platform::Ctx& ctx() const { return ctx_; }
  std::optional<UserAccessInfo> CurrentUserInfo() const {
    if (info_) return info_;
    if (parent_) return parent_->CurrentUserInfo();
    return std::nullopt;
  }
  bool IsSystemContext() const {
    if (system_) return true;
    return parent_ ? parent_->IsSystemContext() : false;
  }

 private:
  platform::Ctx ctx_;
  std::shared_ptr<const UserContext> parent_;
  std::optional<UserAccessInfo> info_;
  bool system_ = false;
};

// The metadata database, on the toolkit's one transaction frame (db_connector::tx): a transaction opened
// here is the one the context carries for every repository below, nested calls join it, and
// db_connector::tx::AfterCommit runs after its commit.
class Extractor {
 public:
  explicit Extractor(std::shared_ptr<db::Pool> pool);
  // Runs fn on the context's transaction, or on a pooled connection.
  platform::Status ExtractDB(const platform::Ctx& ctx, const std::function<platform::Status(db::Conn&)>& fn) const;
  // Runs fn in the context's transaction, or in a new one that commits when fn succeeds (fn gets the
  // context carrying it).
  platform::Status Transaction(const platform::Ctx& ctx,
                               const std::function<platform::Status(const platform::Ctx&)>& fn) const;
  const std::shared_ptr<db::Pool>& pool() const { return pool_; }
  const std::shared_ptr<::db_connector::tx::Injector>& injector() const { return injector_; }
  const std::shared_ptr<::db_connector::tx::Extractor>& extractor() const { return extractor_; }

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<::db_connector::tx::Injector> injector_;
  std::shared_ptr<::db_connector::tx::Extractor> extractor_;
};

// GET /api/health-check: 200 {"version", "success": 1}, no authentication, never fails.
http::Handler HealthCheckHandler(std::string version);

struct Desc {
  double cpu = 0;     // percent of one processor since the previous measurement
  double memory = 0;  // percent of the machine's memory held resident
};

// CPU and memory of this process, from the toolkit's /proc reader.
class MetricsService {
 public:
  // log: the service log (required, as above).
  explicit MetricsService(std::shared_ptr<logging::Logger> log);
  platform::Result<Desc> DoStats();

 private:
  std::shared_ptr<logging::Logger> log_;
  std::optional<tools::proc_stats::Process> self_;
};

// GET /api/v1/metrics: 200 {"cpu", "memory"}.
http::Handler MetricsHandler(std::shared_ptr<MetricsService> metrics, std::shared_ptr<RestService> rest);

// One info line per request ("| status |  latency | client | method path"), except metrics and health.
// log is required (a null one stops the process with "is nil!").
// log is required (a null one stops the process with "is nil!").
http::Handler AccessLog(std::shared_ptr<logging::Logger> log);
std::string access_line(int status, std::chrono::nanoseconds latency, std::string_view client, std::string_view method,
                        std::string_view path);

}  // namespace tools::service_request
