/*
 * Carries a request from its raw input to a checked record, and an error back to a JSON answer.
 * Binding decodes the body, query, form or path parameters into the target, then sanitizes and
 * validates it; the Status that comes back can be handed to ResponseError, which picks the HTTP
 * status from the ServiceError it finds inside. Around this sit a thin wrapper for connections and
 * transactions over one shared pool, and handler factories for health, process metrics and access
 * logging, whose closures own what they need.
 */
#include "common/backend/tools/service-request/service_request.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/backend/tools/platform/duration.hpp"
#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/rest-service/binding.hpp"

namespace tools::service_request {

using platform::Error;
using platform::fail;
using platform::Status;

RestService::RestService(std::shared_ptr<logging::Logger> log)
    : log_(di::NotNil(std::move(log))), inner_(::tools::rest_service::NewRestService()) {}

std::shared_ptr<RestService> NewRestService(std::shared_ptr<logging::Logger> log) {
  return std::make_shared<RestService>(std::move(log));
}

namespace {

// A value that does not decode into its field (a sign on an unsigned identifier, text for a number) is the
// request's fault: 400, with the decoder's reason.
Status undecodable(const Error& e, const char* where) {
  // The ServiceError lets ResponseError answer 400; without it the decoder's error would take the
  // 500 branch. The decoder's error stays attached as the source.
  return fail(ServiceError(::tools::server_errors::kBadRequest, "Bad request", "received unexpected data types", 400)
                  .with_source(e.wrap(where))
                  .error());
}

}  // namespace

// Sanitize runs first, so Validate judges the record as Sanitize left it, and a record that fails
// Sanitize is not validated. Errors are only wrapped with the caller's context here, not turned
// into a 400 as decoding errors are.
Status RestService::finish(http::Context& c, RecordRef target, const char* sanitize_ctx, const char* validate_ctx) {
  if (auto s = Sanitize(c.ctx(), target); !s) return fail(s.error().wrap(sanitize_ctx));
  if (auto v = Validate(c.ctx(), target); !v) return fail(v.error().wrap(validate_ctx));
  return {};
}

Status RestService::Bind(http::Context& c, RecordRef target, BindKind kind) {
  namespace rs = ::tools::rest_service;
  Status decoded;
  switch (kind) {
    case BindKind::JSON: decoded = rs::decode_json_text(target, c.body()); break;
    case BindKind::Query: decoded = rs::decode_values(target, c.request().query(), nullptr, false); break;
    default: {
      auto form = c.form();
      if (!form) {
        // A form that cannot be parsed leaves the switch as a failed decode, so it gets the same
        // 400 as a bad value.
        decoded = fail(form.error());
        break;
      }
      // A copy, so merging the query below leaves the parsed form as it was.
      auto values = (*form)->values;
      if (kind == BindKind::Form) {
        // Query values go after the body's: a=1 in the body and a=2 in the query give a the list
        // 1, 2. Other kinds that reach this branch use the body alone.
        for (const auto& [k, vs] : c.request().query()) values[k].insert(values[k].end(), vs.begin(), vs.end());
      }
      decoded = rs::decode_values(target, values, &(*form)->files, false);
    }
  }
  if (!decoded) return undecodable(decoded.error(), "rest_service service Bind ShouldBindWith failed");
  return finish(c, target, "rest_service service Bind Sanitize failed", "rest_service service Bind Validate failed");
}

Status RestService::BindUri(http::Context& c, RecordRef target) {
  std::map<std::string, std::vector<std::string>> values;
  // Gives path parameters the name-to-list shape decode_values takes: id=7 becomes id with the
  // one-element list 7.
  for (const auto& [k, v] : c.params()) values[k].push_back(v);
  auto decoded = ::tools::rest_service::decode_values(target, values, nullptr, true);
  if (!decoded) return undecodable(decoded.error(), "rest_service service BindUri ShouldBindUri failed");
  return finish(c, target, "rest_service service BindUri Sanitize failed",
                "rest_service service BindUri Validate failed");
}

void RestService::ResponseError(http::Context& c, const Error& err) {
  // Recorded on the context before the branches, so both kinds of error are kept there.
  c.add_error(err);
  if (const auto* se = err.find<ServiceError>()) {
    // A refusal made over a database error: the database's text goes to the log, never into the answer.
    if (db::find_db_error(err) != nullptr) log_->error(err.what());
    // A validation error answers 400 whatever its HttpCode holds; other types use their own, so
    // Forbidden gives 403.
    int status = se->Type == ::tools::server_errors::kValidationError ? 400 : se->HttpCode;
    c.abort_with_json_ordered(status, ::tools::rest_service::error_answer(*se));
    return;
  }
  log_->error(err.what());
  nlohmann::ordered_json body;
  body["code"] = "";
  body["httpCode"] = 500;
  body["title"] = "Unhandled error";
  body["message"] = "internal server error";
  body["error"] = err.what();
  c.abort_with_json_ordered(500, body);
}

Status RestService::Sanitize(const platform::Ctx& ctx, RecordRef target) { return inner_->Sanitize(ctx, target); }
Status RestService::Validate(const platform::Ctx& ctx, RecordRef target) { return inner_->Validate(ctx, target); }

ServiceError Forbidden(std::string message) {
  return ServiceError(::tools::server_errors::kForbidden, "Forbidden", std::move(message), 403);
}

// The parameter is moved from, so the injector and extractor are built from pool_. Members are
// initialised in declaration order, so pool_ must stay declared ahead of both.
Extractor::Extractor(std::shared_ptr<db::Pool> pool)
    : pool_(di::NotNil(std::move(pool))),
      injector_(::db_connector::tx::NewDBInjector(pool_)),
      extractor_(::db_connector::tx::NewDBExtractor(pool_)) {}

Status Extractor::ExtractDB(const platform::Ctx& ctx, const std::function<Status(db::Conn&)>& fn) const {
  return extractor_->ExtractDB(ctx).with_conn(ctx, fn);
}

Status Extractor::Transaction(const platform::Ctx& ctx, const std::function<Status(const platform::Ctx&)>& fn) const {
  return injector_->Transaction(ctx, fn);
}

http::Handler HealthCheckHandler(std::string version) {
  if (version.empty()) version = "1.0.0";
  // The version is captured by value because the handler outlives this call.
  return [version](http::Context& c) {
    nlohmann::ordered_json body;
    body["version"] = version;
    body["success"] = 1;
    c.json_ordered(200, body);
  };
}

namespace {}  // namespace

// A failed process lookup is logged and does not stop construction; self_ then stays empty and
// DoStats returns an untouched Desc.
MetricsService::MetricsService(std::shared_ptr<logging::Logger> log) : log_(di::NotNil(std::move(log))) {
  if (auto p = tools::proc_stats::Process::Self()) self_.emplace(std::move(*p));
  else log_->errorf("metrics_service NewService NewProcess failed: {}", p.error().what());
}

platform::Result<Desc> MetricsService::DoStats() {
  Desc d;
  if (!self_) return d;
  // The two readings fail independently: a failed one is logged and leaves its field at the Desc
  // default, while the other is still reported.
  auto cpu = self_->CpuPercent();
  if (!cpu) log_->errorf("metrics_service Service DoStats selfProcessInfo.Percent failed: {}", cpu.error().what());
  else d.cpu = *cpu;
  auto mem = self_->MemoryPercent();
  if (!mem)
    log_->errorf("metrics_service Service DoStats selfProcessInfo.MemoryPercent failed: {}", mem.error().what());
  else d.memory = *mem;
  return d;
}

http::Handler MetricsHandler(std::shared_ptr<MetricsService> metrics, std::shared_ptr<RestService> rest) {
  // Checked when the handler is built, so the closure can use both pointers on every request
  // without testing them.
  if (!metrics || !rest) throw std::invalid_argument("metrics NewHandler: collaborator is nil!");
  return [metrics, rest](http::Context& c) {
    auto d = metrics->DoStats();
    if (!d) return rest->ResponseError(c, d.error());
    nlohmann::ordered_json body;
    body["cpu"] = d->cpu;
    body["memory"] = d->memory;
    c.abort_with_json_ordered(200, body);
  };
}

std::string access_line(int status, std::chrono::nanoseconds latency, std::string_view client, std::string_view method,
                        std::string_view path) {
  // Widths are minimums: 200 is padded to six columns and GET to fifteen, while longer values are
  // not cut and push the rest along. The line brings its own newline.
  return fmt::format("| {:6d} |  {:>20} | {:>20} | {:<15} {}\n", status, platform::format_duration(latency), client,
                     method, path);
}

http::Handler AccessLog(std::shared_ptr<logging::Logger> log) {
  (void)di::NotNil(log);
  return [log](http::Context& c) {
    auto t0 = std::chrono::steady_clock::now();
    // Copied before the later handlers run, so the line shows the path as it was on arrival.
    std::string path = c.path();
    // Runs the rest of the chain; the status and latency are read afterwards because they are not
    // settled until it returns.
    c.next();
    // Exact matches only: these two paths are served but not logged, while the same path with a
    // trailing slash would be.
    if (path == "/api/v1/metrics" || path == "/api/health-check") return;
    auto latency = std::chrono::steady_clock::now() - t0;
    log->info(access_line(c.response().status, latency, c.client_ip(), c.method(), path));
  };
}

}  // namespace tools::service_request
