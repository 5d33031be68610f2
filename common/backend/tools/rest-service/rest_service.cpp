/*
 * Turns HTTP requests into checked records, and errors into JSON answers. Bind and BindUri decode
 * request text into a record, then run Sanitize and Validate in that order, so the rules see
 * trimmed values; the first step that fails ends the call. Rule findings are gathered into one
 * ServiceError, which the caller hands to ResponseError and error_answer turns into the body.
 * NewRestService registers its two pattern rules before it returns the service, so they exist by
 * the first request.
 */
#include "common/backend/tools/rest-service/rest_service.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <iostream>

#include "common/backend/tools/db/db_error.hpp"
#include "common/backend/tools/rest-service/binding.hpp"

namespace tools::rest_service {

using platform::Error;
using platform::fail;
using platform::Status;
using server_errors::ServiceError;

namespace {

// The decoder's error becomes the source of the bad request: the message stays fixed, while the
// answer's "error" key carries the cause, such as "EOF" for an empty JSON body.
ServiceError decode_error(const Error& cause) {
  return server_errors::BadRequest("received unexpected data types", cause);
}

class RestService final : public Service {
 public:
  explicit RestService(Options o) : opts_(std::move(o)) {}

  Validator& validator() { return validator_; }

  Status Bind(http::Context& c, RecordRef target, BindKind kind) override {
    // Checked before any decoding. A body exactly at the limit passes: with 64, a body of 64 bytes
    // is decoded and one of 65 gets the 413 error.
    if (opts_.max_body_bytes != 0 && c.body_size() > opts_.max_body_bytes) {
      return fail(BodyTooLargeError(opts_.max_body_bytes).error());
    }
    Status decoded;
    switch (kind) {
      case BindKind::JSON: decoded = decode_json_text(target, c.body()); break;
      case BindKind::Query: decoded = decode_values(target, c.request().query(), nullptr, false); break;
      case BindKind::Form:
      case BindKind::FormPost:
      case BindKind::FormMultipart: {
        if (kind == BindKind::FormMultipart && c.request().content_type() != "multipart/form-data") {
          decoded = fail("request Content-Type isn't multipart/form-data");
          break;
        }
        auto form = c.form();
        if (!form) {
          decoded = fail(form.error());
          break;
        }
        // A copy, so the query values appended below don't alter the parsed form itself.
        auto values = (*form)->values;
        if (kind == BindKind::Form) {
          for (const auto& [k, vs] : c.request().query()) {
            // Body values come first and query values after them: id=1 in the body and id=7 in the
            // query give the list 1, 7. A name found only in the query starts from an empty list.
            auto& dst = values[k];
            dst.insert(dst.end(), vs.begin(), vs.end());
          }
        }
        decoded = decode_values(target, values, &(*form)->files, false);
        break;
      }
    }
    if (!decoded) return fail(decode_error(decoded.error()).error());
    auto s = Sanitize(c.ctx(), target);
    if (!s) return fail(s.error().wrap("rest_service service Bind Sanitize failed"));
    auto v = Validate(c.ctx(), target);
    if (!v) return fail(v.error().wrap("rest_service service Bind Validate failed"));
    return {};
  }

  Status BindUri(http::Context& c, RecordRef target) override {
    std::map<std::string, std::vector<std::string>> values;
    for (const auto& [k, v] : c.params()) values[k].push_back(v);
    auto decoded = decode_values(target, values, nullptr, true);
    if (!decoded) return fail(decode_error(decoded.error()).error());
    auto s = Sanitize(c.ctx(), target);
    if (!s) return fail(s.error().wrap("rest_service service BindUri Sanitize failed"));
    auto v = Validate(c.ctx(), target);
    if (!v) return fail(v.error().wrap("rest_service service BindUri Validate failed"));
    return {};
  }

  void RegisterStructValidation(Validator::StructCheck check, std::vector<std::type_index> types) override {
    validator_.register_struct_validation(std::move(check), std::move(types));
  }

  void ResponseError(http::Context& c, const Error& err) override {
    // Recorded before the branches below, so the context holds the error whichever answer is
    // written.
    c.add_error(err);
    // Looked up before RemoteError: an error that carries both gets the ServiceError answer, even
    // when relaying is on.
    if (const auto* se = err.find<ServiceError>()) {
      // A refusal made over a database error answers without the database's text: it goes to the log.
      if (se->SourceError && se->SourceError->find<::tools::db::DbError>() && !se->ValidationErrors.empty()) {
        if (opts_.log_unhandled) opts_.log_unhandled(err);
      }
      c.abort_with_json_ordered(se->HttpCode, error_answer(*se));
      return;
    }
    if (const auto* re = err.find<server_errors::RemoteError>(); re && opts_.relay_remote_errors) {
      c.data(re->HTTPStatusCode, "application/json; charset=utf-8", re->Body);
      c.abort();
      return;
    }
    if (opts_.log_unhandled) {
      opts_.log_unhandled(err);
    } else {
      std::cerr << "rest_service: unhandled error: " << err.what() << '\n';
    }
    nlohmann::ordered_json body;
    body["code"] = "";
    // Only the body follows the option; the HTTP status below stays 500. With unhandled_http_code
    // 0 the client sees status 500 and "httpCode":0.
    body["httpCode"] = opts_.unhandled_http_code;
    body["title"] = opts_.unhandled_title;
    body["message"] = "internal server error";
    c.abort_with_json_ordered(500, body);
  }

  Status Sanitize(const platform::Ctx&, RecordRef target) override {
    if (!target.ptr || !target.schema) return {};  // nothing that can be changed: no error
    trim_record(target);
    return {};
  }

  Status Validate(const platform::Ctx&, RecordRef target) override {
    if (!target.ptr || !target.schema) return {};
    return answer(validator_.validate(target));
  }

  Status ValidateVar(const platform::Ctx&, ValueRef value, std::string_view rules) override {
    if (!value.ptr || !value.ops) return {};
    return answer(validator_.validate_var(value, rules));
  }

 private:
  static Status answer(const platform::Result<std::vector<FieldError>>& r) {
    // Must come before the general failure check. A faulty rule parameter keeps its own error,
    // without a ServiceError, so ResponseError answers it as unhandled; other failures, such as an
    // unknown rule name, become a bad request.
    if (!r && r.error().find<RuleDefinitionFault>()) return std::unexpected(r.error());
    if (!r) return fail(server_errors::BadRequest("validation error", r.error()).error());
    if (r->empty()) return {};
    std::map<std::string, server_errors::ValidationErrorField> fields;
    nlohmann::json errs = nlohmann::json::object();
    // Findings are keyed by path, such as items.1.name, so of two findings with the same path the
    // later one stays.
    for (const auto& e : *r) {
      fields[e.path] = server_errors::ValidationErrorField{e.ns, e.tag, e.param};
      errs[e.path] = nlohmann::json{{"key", e.tag}, {"condition", e.param}};
    }
    ServiceError se(server_errors::kValidationError, "Validation request error", "validation error", 400);
    se.Errors = std::move(errs);
    se.ValidationErrors = std::move(fields);
    return fail(se.error());
  }

  Options opts_;
  Validator validator_;
};

}  // namespace

std::shared_ptr<Service> NewRestService(Options options) {
  auto svc = std::make_shared<RestService>(std::move(options));
  // RE2 objects can't be copied, so copies of the check share one compiled pattern through the
  // pointer. The match covers the whole text, and a field that has no text fails the rule.
  auto regex_rule = [](const char* pattern) -> platform::Result<Validator::FieldCheck> {
    auto re = std::make_shared<RE2>(pattern);
    if (!re->ok()) return fail(re->error());
    return Validator::FieldCheck([re](const FieldLevel& fl) {
      const std::string* s = fl.text();
      return s != nullptr && RE2::FullMatch(*s, *re);
    });
  };
  // Ends the process, so the code after a stop call never sees a failed rule.
  auto stop = [](const Error& e) {
    std::cerr << "rest_service - Write NewRestService failed: " << e.what() << '\n';
    std::abort();
  };
  for (auto [name, pattern] : {std::pair{"username-custom", R"(^[a-zA-Z0-9._@-]+$)"},
                               std::pair{"password-custom", R"(^[a-zA-Z0-9!$#%@]+$)"}}) {
    auto rule = regex_rule(pattern);
    if (!rule) stop(rule.error());
    auto st = svc->validator().register_validation(name, std::move(*rule));
    if (!st) stop(st.error());
  }
  return svc;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// keys in the answer.
nlohmann::ordered_json error_answer(const ServiceError& e) {
  nlohmann::ordered_json j;
  j["code"] = e.Type;
  j["httpCode"] = e.HttpCode;
  j["title"] = e.Title;
  j["message"] = e.Message;
  // A validation error that a database refusal caused (a unique key taken) answers with its field errors
  // and message only: the database's own text (its constraint, the statement) is for the log.
  const bool from_database =
      !e.ValidationErrors.empty() && e.SourceError && e.SourceError->find<::tools::db::DbError>();
  if (e.SourceError && !from_database) {
    std::string t = e.SourceError->what();
    if (!t.empty()) j["error"] = t;
  }
  // Null, an empty object and an empty array count as no errors, and the key is then left out.
  bool has_errors = !e.Errors.is_null() && !((e.Errors.is_object() || e.Errors.is_array()) && e.Errors.empty());
  // Goes through text to reach the ordered type. The keys inside were already sorted by the plain
  // JSON type, so "condition" precedes "key".
  if (has_errors) j["errors"] = nlohmann::ordered_json::parse(e.Errors.dump());
  return j;
}

// The code is that of a bad request while the status is 413.
ServiceError BodyTooLargeError(std::size_t limit) {
  ServiceError e(server_errors::kBadRequest, "Request entity too large",
                 fmt::format("request body larger than {} bytes", limit), 413);
  return e;
}

http::Handler body_too_large_handler() {
  return [](http::Context& c) {
    // Stays 0 when no recorded error carries a limit; with several, the last one is reported.
    std::size_t limit = 0;
    for (const auto& e : c.errors()) {
      if (const auto* p = e.find<http::BodyTooLarge>()) limit = p->limit;
    }
    c.json_ordered(413, error_answer(BodyTooLargeError(limit)));
  };
}

}  // namespace tools::rest_service
