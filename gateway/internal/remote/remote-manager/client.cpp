/*
 * Wraps the manager's HTTP endpoints as typed calls. Each method picks its path and headers and
 * sends through call(), which builds the URL and labels errors; JSON answers then go through
 * decode(), while the log downloads hand back the raw body. Endpoints that check access carry the
 * credentials of the incoming user request, so the manager judges the user and not just the
 * gateway. The object keeps no state between calls beyond the shared HTTP client and the module
 * credentials.
 */
#include "gateway/internal/remote/remote-manager/client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/json/json_read.hpp"
#include "gateway/internal/remote/url.hpp"

namespace gateway::internal::remote::remote_manager {

using tools::platform::fail;
using tools::platform::fail_wrap;
namespace hc = tools::http_client;

tools::http::Headers module_headers(const ModuleCredentials& creds) {
  return {{"Module-Name", creds.name}, {"Module-Token", creds.token}};
}

namespace {

// The value of one cookie of a Cookie header, or empty.
std::string cookie_value(const tools::http::Request& r, std::string_view name) {
  // Walks each Cookie header piece by piece between semicolons. For "a=1; token=xy" and the name
  // "token", the first piece "a=1" does not match and i moves to 4; the second loses its leading
  // space and yields "xy".
  for (auto header : r.headers.values("Cookie")) {
    std::size_t i = 0;
    while (i < header.size()) {
      std::size_t j = header.find(';', i);
      if (j == std::string_view::npos) j = header.size();
      std::string_view part = header.substr(i, j - i);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      auto eq = part.find('=');
      // Splitting at the first '=' keeps later ones in the value, so "token=ab=" gives "ab=". The
      // first match ends the search even when its value is empty, and the name must match in case.
      if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
      i = j + 1;
    }
  }
  return {};
}

}  // namespace

tools::http::Headers user_credentials(const tools::http::Request& incoming) {
  tools::http::Headers h;
  h.set("Token", std::string(incoming.headers.get("token")));
  h.set("Authorization", std::string(incoming.headers.get("Authorization")));
  // Only the token cookie is passed on; other cookies of the incoming request stay behind.
  if (auto t = cookie_value(incoming, "token"); !t.empty()) h.add("Cookie", "token=" + t);
  return h;
}

namespace {

// Hidden in the unnamed namespace, so other files obtain it through NewClient and see only
// Interface.
class Client final : public Interface {
 public:
  Client(std::shared_ptr<hc::Client> http, ModuleCredentials creds)
      : httpClient_(tools::di::NotNil(std::move(http))), creds_(std::move(creds)) {}

  Result<ModulesWithAccessResponse> GetModulesWithAccess(const tools::platform::Ctx& ctx, const std::string& base,
                                                         const tools::http::Request& incoming) override {
    constexpr const char* m = "remote_manager client GetModulesWithAccess";
    auto headers = user_credentials(incoming);
    // The module headers join the user's: Module-Token and Token are separate names, so both
    // identities travel in one request.
    for (const auto& [k, v] : module_headers(creds_)) headers.set(k, v);
    auto r = call(ctx, m, "httpClient.Do", base, "/api/module/v1/check-access/modules", "GET", "", std::move(headers));
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return fail(fmt::format("{} failed: {}", m, r->status));
    auto j = decode(m, *r);
    if (!j) return std::unexpected(j.error());
    ModulesWithAccessResponse out;
    // An exception while reading the members becomes an error Result, so the caller does not get a
    // half-filled answer.
    try {
      tools::json::read_member(*j, "module_names", out.module_names);
      tools::json::read_member(*j, "super_user", out.super_user);
    } catch (const std::exception& e) {
      return fail(fmt::format("{} Decode failed: {}", m, e.what()));
    }
    return out;
  }

  Result<bool> CheckLogsAccess(const tools::platform::Ctx& ctx, const std::string& base,
                               const tools::http::Request& incoming) override {
    constexpr const char* m = "remote_manager client CheckLogsAccess";
    // Sends the user's credentials alone, without the module headers that GetModulesWithAccess
    // adds.
    auto r =
        call(ctx, m, "httpClient.Do", base, "/api/module/v1/check-access/logs", "GET", "", user_credentials(incoming));
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return fail(fmt::format("{} failed: {}", m, r->status));
    auto j = decode(m, *r);
    if (!j) return std::unexpected(j.error());
    bool has = false;
    try {
      tools::json::read_member(*j, "has_access", has);
    } catch (const std::exception& e) {
      return fail(fmt::format("{} Decode failed: {}", m, e.what()));
    }
    return has;
  }

  Result<StatDesc> GetStats(const tools::platform::Ctx& ctx, const std::string& base) override {
    constexpr const char* m = "remote_manager client GetStats";
    // Sends neither user nor module credentials, as do GetInfo and GetPluginsInfo.
    auto r = call(ctx, m, "Get", base, "/api/v1/metrics", "GET", "", {});
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return fail(fmt::format("{} failed: {}", m, r->status));
    auto j = decode(m, *r);
    if (!j) return std::unexpected(j.error());
    StatDesc out;
    try {
      tools::json::read_member(*j, "cpu", out.cpu);
      tools::json::read_member(*j, "memory", out.memory);
    } catch (const std::exception& e) {
      return fail(fmt::format("{} Decode failed: {}", m, e.what()));
    }
    return out;
  }

  Result<nlohmann::json> GetInfo(const tools::platform::Ctx& ctx, const std::string& base) override {
    constexpr const char* m = "remote_manager client GetInfo";
    auto r = call(ctx, m, "Get", base, "/api/v1/data/page", "GET", "", {});
    if (!r) return std::unexpected(r.error());
    // The status is not examined here: a body that parses as JSON is returned whatever status it
    // came with.
    return decode(m, *r);
  }

  Result<std::string> GetUsersLogs(const tools::platform::Ctx& ctx, const std::string& base,
                                   const UserLogsRequest& req) override {
    constexpr const char* m = "remote_manager client GetUsersLogs";
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // An empty name list is left out of the body, while limit is sent even when 0: no names and a
    // limit of 50 give {"limit":50}.
    if (!req.module_names.empty()) body["module_names"] = req.module_names;
    body["limit"] = req.limit;
    // The parameters travel as a JSON body on a GET request, hence the explicit Content-Type.
    auto r = call(ctx, m, "httpClient.Do", base, "/api/v1/logs/download/users", "GET", body.dump(),
                  {{"Content-Type", "application/json"}});
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return fail(fmt::format("{} failed: {}", m, r->status));
    // The response is local to this call, so its body can be moved out instead of copying a
    // possibly large log.
    return std::move(r->body);
  }

  Result<std::string> GetPluginsInfo(const tools::platform::Ctx& ctx, const std::string& base) override {
    constexpr const char* m = "remote_manager client GetPluginsInfo";
    auto r = call(ctx, m, "Get", base, "/api/v1/logs/download/plugins", "GET", "", {});
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return fail(fmt::format("{} failed: {}", m, r->status));
    return std::move(r->body);
  }

 private:
  // Shared send path of the methods above. m and send_step serve only the error text, for example
  // "remote_manager client GetStats Get failed". A non-200 answer is not an error at this level;
  // each method decides what to do with the status.
  Result<hc::Response> call(const tools::platform::Ctx& ctx, const char* m, const char* send_step,
                            const std::string& base, const char* path, const char* method, std::string body,
                            tools::http::Headers headers) {
    // path replaces whatever path base has, while a query in base is kept. No scheme is filled in
    // here, unlike in the health check.
    auto url = with_path(base, path);
    if (!url) return fail_wrap(url.error(), fmt::format("{} Parse failed", m));
    hc::Request req{.method = method, .url = *url, .headers = std::move(headers), .body = std::move(body)};
    auto r = httpClient_->Do(ctx, std::move(req));
    if (!r) return fail_wrap(r.error(), fmt::format("{} {} failed", m, send_step));
    return r;
  }

  // Adds the method's name to a parse error; checking the members is left to the caller.
  static Result<nlohmann::json> decode(const char* m, const hc::Response& r) {
    auto j = hc::parse_json(r);
    if (!j) return fail_wrap(j.error(), fmt::format("{} Decode failed", m));
    return j;
  }

  std::shared_ptr<hc::Client> httpClient_;
  ModuleCredentials creds_;
};

}  // namespace

std::shared_ptr<Interface> NewClient(std::shared_ptr<hc::Client> http, ModuleCredentials creds) {
  return std::make_shared<Client>(std::move(http), std::move(creds));
}

}  // namespace gateway::internal::remote::remote_manager
