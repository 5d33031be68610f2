/*
 * Translates registry HTTP requests into calls on the discovery use case and writes the results as
 * JSON. Each method reads its input from the Context, wraps that same Context in a UserContext for
 * the use case, and checks the returned result before using its value. Register, Deregister and
 * Discovery log a failure, set a status without a body and still call next(), handing the request
 * on to the steps behind them. List leaves its errors to restService_, which writes the error
 * answer.
 */
#include "gateway/api/v1/discovery/handler.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/json/json_read.hpp"

namespace gateway::api::v1::discovery {

using internal::user_context::UserContext;
using tools::di::NotNil;
using tools::http::Context;
namespace uc = internal::use_cases::discovery_use_cases;

// The methods dereference these pointers without a check, so each one goes through NotNil here
// first.
Handler::Handler(std::shared_ptr<uc::Interface> u, std::shared_ptr<internal::services::rest_service::Service> rest,
                 std::shared_ptr<tools::logging::Logger> log)
    : useCase_(NotNil(std::move(u))), restService_(NotNil(std::move(rest))), log_(NotNil(std::move(log))) {}

void Handler::Register(Context& c) {
  uc::Registration r;
  try {
    auto j = nlohmann::json::parse(c.body());
    // Thrown inside the try on purpose: valid JSON that is not an object, such as [1], ends in the
    // same 400 as malformed JSON.
    if (!j.is_object()) throw std::runtime_error("json: cannot unmarshal into Request");
    using tools::json::read_member;
    read_member(j, "front_url", r.FrontURL);
    read_member(j, "back_url", r.BackURL);
    read_member(j, "version", r.Version);
    read_member(j, "name", r.Name);
    read_member(j, "display_name", r.DisplayName);
    read_member(j, "service_type", r.ServiceType);
    read_member(j, "log_file_request_path", r.LogFileRequestPath);
    read_member(j, "role_model", r.RoleModel_);
  } catch (const std::exception& e) {
    log_->errorf("discovery Handler Register BodyParser failed: {}", e.what());
    c.status(400);
    c.next();
    return;
  }
  auto id = useCase_->Register(UserContext(c), r);
  if (!id) {
    log_->errorf("discovery Handler Register Register failed: {}", id.error().what());
    c.status(500);
    c.next();
    return;
  }
  // Doubled braces are fmt's escape for literal ones; the id is written as a bare number, without
  // quotes.
  c.json_text(200, fmt::format("{{\"uuid\":{}}}", *id));
  c.next();
}

void Handler::Deregister(Context& c) {
  auto text = c.param("id");
  std::uint64_t id = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first character that is not a digit, so "12ab" yields 12 with p on the
  // 'a', and only the end check refuses it. A sign or leading space fails at once, and a value
  // beyond 64 bits sets ec.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    log_->errorf("discovery Handler Deregister ParseUint failed: strconv.ParseUint: parsing {:?}: invalid syntax",
                 std::string(text));
    c.status(400);
    c.next();
    return;
  }
  auto s = useCase_->Deregister(UserContext(c), id);
  if (!s) {
    log_->errorf("discovery Handler Deregister Deregister failed: {}", s.error().what());
    c.status(500);
    c.next();
    return;
  }
  c.json_text(200, fmt::format("{{\"uuid\":{}}}", id));
  c.next();
}

void Handler::Discovery(Context& c) {
  std::string name(c.param("name"));
  auto s = useCase_->Discovery(UserContext(c), name);
  if (!s) {
    log_->errorf("discovery Handler Discovery Discovery {} failed: {}", name, s.error().what());
    c.status(500);
    c.next();
    return;
  }
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // fields in the answer.
  nlohmann::ordered_json j;
  j["id"] = s->Id;
  j["front_url"] = s->FrontURL;
  j["back_url"] = s->BackURL;
  j["version"] = s->Version;
  j["name"] = s->Name;
  j["service_type"] = s->Type;
  j["status"] = s->Status;
  j["log_file_request_path"] = s->LogFileRequestPath;
  j["role_model"] = s->RoleModel_;
  c.json_ordered(200, j);
  c.next();
}

void Handler::List(Context& c) {
  uc::RequestList r;
  auto fail = [&](std::string msg) { restService_->ResponseError(c, tools::platform::Error(std::move(msg))); };
  // An absent key counts as success and leaves the default of RequestList in place, while a key
  // that is present must be a whole integer: "offset=" and "offset=10x" both fail. Negative
  // numbers parse here and are left to the range check.
  auto read_int = [&](std::string_view key, std::int64_t& out) -> bool {
    auto v = c.request().find_query(key);
    if (!v) return true;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    return !v->empty() && ec == std::errc() && p == v->data() + v->size();
  };
  if (!read_int("offset", r.Offset) || !read_int("limit", r.Limit))
    return fail("discovery Handler List QueryParser failed");
  r.OrderBy = std::string(c.query("order_by"));
  r.OrderDirection = std::string(c.query("order_direction"));
  // Checks defaults as well as supplied values. A limit of 1 to 250 passes, 0 and 251 do not; the
  // direction is case-sensitive, so "asc" is refused. Empty ordering fields pass through to the
  // use case.
  if (r.Offset < 0 || r.Limit < 1 || r.Limit > 250 ||
      !(r.OrderDirection.empty() || r.OrderDirection == "ASC" || r.OrderDirection == "DESC") ||
      !(r.OrderBy.empty() || internal::repository::is_order_column(r.OrderBy)))
    return fail("discovery Handler List Validate failed");
  auto out = useCase_->List(UserContext(c), r);
  if (!out) return restService_->ResponseError(c, out.error());
  nlohmann::ordered_json j;
  // Created before the loop so that an empty result still answers with "rows":[]; otherwise the
  // key would be missing.
  j["rows"] = nlohmann::ordered_json::array();
  for (const auto& s : out->first) j["rows"].push_back(s);
  j["total"] = out->second;
  c.json_ordered(200, j);
  c.next();
}

}  // namespace gateway::api::v1::discovery
