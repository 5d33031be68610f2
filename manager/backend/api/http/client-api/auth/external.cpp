/*
 * Holds what the external log-in routes share: the checked construction of their handler, the
 * success answer and a splitter for lists in text form. A route passes the use case's result to
 * answer, which sets the session cookie, writes the JSON body and then hands the log-in to the
 * audit function, if there is one.
 */
#include "manager/backend/internal/helpers/text.hpp"
#include "manager/backend/api/http/client-api/auth/external.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/api/http/client-api/auth/auth.hpp"

namespace manager::api::http::client_api::auth {

namespace uc = ::manager::internal::use_cases::auth_use_cases;

// The checks read the members because the moves have emptied the parameters. audit may be empty.
ExternalHandler::ExternalHandler(std::shared_ptr<::tools::rest_service::Service> rest,
                                 std::shared_ptr<uc::ExternalUseCase> use_case, ExternalHandlerSettings settings,
                                 ExternalAuditFunc audit)
    : rest_(std::move(rest)), uc_(std::move(use_case)), s_(std::move(settings)), audit_(std::move(audit)) {
  ::tools::di::NotNil(rest_);
  ::tools::di::NotNil(uc_);
}

void ExternalHandler::answer(::tools::http::Context& c, const uc::ResultLogin& r,
                             std::vector<std::pair<std::string, std::string>> audit_params) const {
  setAuthSessionCookie(c, r.Token, r.TokenLifetime);
  nlohmann::ordered_json row = r.User;
  c.json_ordered(200, {{"access_token", r.Token}, {"token_type", ""}, {"row", row}});
  // The audit logger queues the record; the answer does not wait for its delivery.
  if (audit_) audit_(c.ctx(), r.User.Username, r.User.Base.Id, audit_params);
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    if (ch == ',' || ch == ' ' || ch == '\t' || ch == '\n') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it must be cleared before the next item
      // is collected.
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace manager::api::http::client_api::auth
