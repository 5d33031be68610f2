/*
 * Declares the query parameters of the log endpoints and the handler that serves them. Each
 * request struct describes itself through a static fields() tuple, which ties a member to its
 * query name and validation rule; the handler binds a request into such a struct and then calls
 * the use case or the zip service with its values.
 */
#pragma once
// GET /api/v1/logs (the action log) and GET /api/v1/logs/zip (the service log files).

#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/rest-service/record.hpp"
#include "common/backend/tools/service-request/service_request.hpp"
#include "logkeeper/internal/logs-service/logs_service.hpp"
#include "logkeeper/internal/logs-use-case/logs_use_case.hpp"

namespace logkeeper::api::http::logs {

using tools::rest_service::field;

// The member initialisers are the defaults for parameters the client leaves out: the first 30
// rows. A limit of 0 or 251 breaks the min=1,max=250 rule. An empty order_by or order_direction
// passes, as omitempty skips the oneof check.
struct RequestList {
  int offset = 0;
  int limit = 30;
  std::string search;
  std::string order_by;
  std::string order_direction;
  std::vector<std::string> modules;
  std::string date_from;
  std::string date_to;
  std::vector<std::uint64_t> user_ids;
  std::string timezone;
  // A member missing from this tuple is not described to the binder, so a new parameter needs an
  // entry here as well as a member.
  static auto fields() {
    return std::make_tuple(
        field("Offset", &RequestList::offset, {.json = "offset", .form = "offset", .binding = "min=0"}),
        field("Limit", &RequestList::limit, {.json = "limit", .form = "limit", .binding = "min=1,max=250"}),
        field("Search", &RequestList::search, {.json = "search", .form = "search"}),
        field("OrderBy", &RequestList::order_by,
              {.json = "order_by",
               .form = "order_by",
               .binding = "omitempty,oneof=create_date module_name action_translation user_id remote initiator"}),
        field("OrderDirection", &RequestList::order_direction,
              {.json = "order_direction", .form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}),
        field("Modules", &RequestList::modules, {.json = "modules", .form = "modules"}),
        field("DateFrom", &RequestList::date_from, {.json = "date_from", .form = "date_from"}),
        field("DateTo", &RequestList::date_to, {.json = "date_to", .form = "date_to"}),
        field("UserIDs", &RequestList::user_ids, {.json = "user_ids", .form = "user_ids"}),
        field("Timezone", &RequestList::timezone, {.json = "timezone", .form = "timezone"}));
  }
};

// The parameter has no validation rule, so an empty list reaches the zip service as it is.
struct RequestDownload {
  std::vector<std::string> service_name;
  static auto fields() {
    return std::make_tuple(
        field("ServiceName", &RequestDownload::service_name, {.json = "service_name", .form = "service_name"}));
  }
};

// Holds nothing but its shared collaborators; what belongs to one request stays in local variables
// of the methods.
class Handler {
 public:
  Handler(std::shared_ptr<tools::service_request::RestService> rest,
          std::shared_ptr<internal::logs_service::Service> zip,
          std::shared_ptr<internal::logs_use_case::Interface> use_case);
  void List(tools::http::Context& c);
  // Answers superusers only; other users get the Forbidden error.
  void DownloadZip(tools::http::Context& c);

 private:
  std::shared_ptr<tools::service_request::RestService> rest_;
  std::shared_ptr<internal::logs_service::Service> zip_;
  std::shared_ptr<internal::logs_use_case::Interface> use_case_;
};

}  // namespace logkeeper::api::http::logs
