/*
 * Asks an external HTTP service which column filters apply to a user and returns them as a map
 * from column path to filter. The factory splits the configured URL into a base and a query once;
 * each fetch then joins the base with the enrich path, adds the user's email to the query and
 * posts the user as JSON. A transport error, an answer outside 2xx or an answer of the wrong shape
 * becomes an error, so a caller can tell "no restrictions" (an empty map) from "unknown".
 */
#include <fmt/format.h>

#include "common/backend/tools/http/message/url.hpp"
#include "manager/backend/internal/integrations/integration-orvex/integration_orvex.hpp"

namespace manager::internal::integrations::integration_orvex {

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
namespace hm = ::tools::http::message;
namespace hc = ::tools::http_client;

// Builds the posted JSON in the order written here, as ordered_json keeps insertion order. A user
// without an email is sent with "" rather than with null or a missing key.
nlohmann::ordered_json RequestBodyUser(const models::Users& u) {
  return {{"id", u.Base.Id},           {"username", u.Username},
          {"first_name", u.FirstName}, {"middle_name", u.MiddleName},
          {"last_name", u.LastName},   {"email", u.Email.value_or("")},
          {"comment", u.Comment},      {"image_path", u.ImagePath},
          {"super_user", u.SuperUser}};
}

namespace {

class HttpRemote : public Remote {
 public:
  HttpRemote(std::string base, std::string query, RemoteSettings s)
      : base_(std::move(base)), query_(std::move(query)), http_(settings(s)) {}

  // Static because the constructor calls it while http_ is still being built.
  static hc::ClientSettings settings(const RemoteSettings& s) {
    hc::ClientSettings cs;
    cs.connect_timeout = s.connect_timeout;
    cs.timeout = s.timeout;
    // With redirects not followed, a 3xx answer reaches the status check in FetchUserRestrictions
    // and fails there, and the user's data is not posted on to another location.
    cs.redirects = hc::RedirectPolicy::none;
    return cs;
  }

  Result<std::map<std::string, Filter>> FetchUserRestrictions(const Ctx& ctx, const models::Users& user) override {
    if (base_.empty())
      return fail("integration_orvex - FetchUserRestrictions NewRequestWithContext failed: no base URL");
    auto q = hm::parse_query(query_);
    // Parameters from the configured URL are kept, but an "email" among them is replaced by the
    // user's own.
    q["email"] = {user.Email.value_or("")};
    const std::string url = hm::join_url(base_, kEnrichPath) + "?" + hm::encode_query(q);
    hc::Request req;
    req.method = "POST";
    req.url = url;
    req.body = RequestBodyUser(user).dump();
    auto r = http_.Do(ctx, req);
    if (!r) return fail_wrap(r.error(), "integration_orvex - FetchUserRestrictions Do failed");
    // A failing service must not lift the user's restrictions.
    if (r->status / 100 != 2) {
      return fail(fmt::format("integration_orvex - FetchUserRestrictions Do failed: answer {}", r->status_line()));
    }
    // The false argument turns parse exceptions off: bad JSON comes back as a discarded value,
    // tested next.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded())
      return fail("integration_orvex - FetchUserRestrictions Unmarshal failed: the answer is not JSON");
    if (!j.is_object() || !j.contains("columns") || !j["columns"].is_object()) {
      return fail("integration_orvex - FetchUserRestrictions Unmarshal failed: the answer has no columns object");
    }
    std::map<std::string, Filter> out;
    // One malformed filter refuses the whole answer; skipping it would silently drop a
    // restriction. An empty columns object is valid and gives an empty map.
    for (const auto& [path, f] : j["columns"].items()) {
      if (!f.is_object())
        return fail("integration_orvex - FetchUserRestrictions Unmarshal failed: a filter is not an object");
      Filter one;
      if (f.contains("action") && f["action"].is_string()) one.action = f["action"].get<std::string>();
      if (f.contains("value")) one.value = f["value"];
      if (one.value.is_number()) one.value = one.value.get<double>();  // numbers are held as doubles
      out.emplace(path, std::move(one));
    }
    return out;
  }

 private:
  std::string base_, query_;
  hc::Client http_;
};

}  // namespace

Result<std::shared_ptr<Remote>> NewIntegrationRemote(const std::string& base_url, RemoteSettings s) {
  std::string base = base_url, query;
  // Splits at the first '?': "host/a?x=1" gives base "host/a" and query "x=1". Without a '?' the
  // query stays empty.
  if (auto qm = base.find('?'); qm != std::string::npos) {
    query = base.substr(qm + 1);
    base.resize(qm);
  }
  // An empty base is accepted here, so the remote can be built without a configured URL;
  // FetchUserRestrictions then fails when it is called.
  if (!base.empty() && !base.starts_with("http://") && !base.starts_with("https://")) {
    return fail(
        fmt::format("integration_orvex - NewIntegrationRemote Parse failed: {:?} is not an http(s) URL", base_url));
  }
  return std::shared_ptr<Remote>(std::make_shared<HttpRemote>(std::move(base), std::move(query), s));
}

}  // namespace manager::internal::integrations::integration_orvex
