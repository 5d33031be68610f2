/*
 * Builds the application page in two rounds with the manager service. The first asks which modules
 * the user may open and cuts the list of registered front ends accordingly; the second forwards
 * the user's token and headers to the manager's data/page and merges its answer into the page. The
 * manager's address comes from the registry, so its record must be found before either round. Any
 * failure ends the request; no partial page is returned.
 */
#include "gateway/internal/use-cases/app-use-cases/use_case.hpp"

#include <algorithm>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace gateway::internal::use_cases::app_use_cases {

using tools::di::NotNil;
using tools::platform::Error;
using tools::platform::fail_wrap;
using tools::platform::Result;
using tools::server_errors::ServiceError;

void keep_allowed(std::vector<models::Service>& list, const std::vector<std::string>& allowed) {
  std::size_t i = 0;
  while (i < list.size()) {
    if (std::find(allowed.begin(), allowed.end(), list[i].Name) != allowed.end()) {
      ++i;
      continue;
    }
    // i stays put because the entry moved in has not been checked yet. For A..E with A, C, E
    // allowed, B is replaced by E, then E and C pass, and D, by now the last, is simply dropped.
    list[i] = std::move(list.back());
    list.pop_back();
  }
}

namespace {

// Turns a failed lookup into a 404 with a text for the user, whatever the cause was; the cause
// stays attached as the source.
Error not_found(const Error& cause) {
  ServiceError se("repository", "Fail to find module", "Возможно этот сервис больше не запущен или упал", 404);
  se.with_source(cause);
  return se.error();
}

class UseCase final : public Interface {
 public:
  UseCase(std::shared_ptr<remote::remote_manager::Interface> m, std::shared_ptr<repository::Interface> c,
          std::shared_ptr<remote::service_client::Client> s)
      : managerClient_(NotNil(std::move(m))),
        discoveryCache_(NotNil(std::move(c))),
        serviceClient_(NotNil(std::move(s))) {}

  Result<nlohmann::ordered_json> GetInfo(const user_context::UserContext& ctx) override {
    auto fronts = discoveryCache_->GetAllWithFront(ctx);
    if (!fronts)
      return std::unexpected(not_found(fronts.error().wrap("app_use_cases useCase GetInfo GetAllWithFront failed")));
    auto manager = discoveryCache_->GetByName(ctx, "manager");
    if (!manager) return std::unexpected(not_found(manager.error()));
    // Both the access question and the forwarded call need the user's original request, so a
    // context without one ends here with a 500.
    const auto* req = ctx.GetRequestCtx();
    if (!req) {
      ServiceError se("internal", "", "", 500);
      se.with_source(Error("app_use_cases useCase GetInfo GetRequestCtx failed: empty ctx"));
      return std::unexpected(se.error());
    }
    auto access = managerClient_->GetModulesWithAccess(ctx.ctx(), manager->BackURL, *req);
    if (!access)
      return fail_wrap(
          access.error().wrap("app_use_cases useCase filterServicesWithAccess GetModulesWithAccess failed"),
          "app_use_cases useCase GetInfo filterServicesWithAccess failed");
    if (!access->module_names.empty() && !access->super_user) keep_allowed(*fronts, access->module_names);

    nlohmann::ordered_json page = nlohmann::ordered_json::object();
    // Created as an array up front, so the key is there, as an empty list, even when no module is
    // left.
    page["app_modules"] = nlohmann::ordered_json::array();
    for (const auto& s : *fronts) page["app_modules"].push_back(s);

    auto caller = serviceClient_->GetCaller(ctx, "manager", "data/page");
    if (!caller)
      return std::unexpected(not_found(caller.error().wrap("app_use_cases useCase GetInfo GetCaller failed")));
    caller->VisitRequest([req](tools::http_client::Request& out) {
      auto token = req->query_value("token");
      if (!token.empty()) {
        // The token joins whatever query the URL already has: a URL without one gets ?token=abc,
        // one that has a query gets &token=abc.
        out.url += (out.url.find('?') == std::string::npos ? "?" : "&");
        out.url += "token=" + tools::http::message::query_escape(token);
      }
      for (const auto& [name, value] : req->headers) {
        // These headers describe the incoming connection and body. The outgoing request has its
        // own host and framing, which copied values would contradict.
        if (tools::http::message::iequals(name, "Host") || tools::http::message::iequals(name, "Content-Length") ||
            tools::http::message::iequals(name, "Connection") ||
            tools::http::message::iequals(name, "Transfer-Encoding"))
          continue;
        out.headers.set(name, value);
      }
    });
    nlohmann::json answer;
    auto st = caller->Call(answer);
    if (!st) return fail_wrap(st.error(), "app_use_cases useCase GetInfo Call failed");
    // Only an object can be merged; any other JSON adds nothing. A key the page already has takes
    // the manager's value.
    if (answer.is_object())
      for (auto it = answer.begin(); it != answer.end(); ++it) page[it.key()] = it.value();
    return page;
  }

 private:
  std::shared_ptr<remote::remote_manager::Interface> managerClient_;
  std::shared_ptr<repository::Interface> discoveryCache_;
  std::shared_ptr<remote::service_client::Client> serviceClient_;
};

}  // namespace

std::shared_ptr<Interface> NewUseCase(std::shared_ptr<remote::remote_manager::Interface> manager,
                                      std::shared_ptr<repository::Interface> cache,
                                      std::shared_ptr<remote::service_client::Client> caller) {
  return std::make_shared<UseCase>(std::move(manager), std::move(cache), std::move(caller));
}

}  // namespace gateway::internal::use_cases::app_use_cases
