#include "manager/backend/api/http/client-api/user/user.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/logging/user-logger/user_logger.hpp"
#include "manager/backend/internal/helpers/request_values.hpp"

namespace manager::api::http::client_api::user {

namespace models = ::manager::internal::models;
namespace uctx = ::tools::user_context;
using ::tools::logging::user_logger::AuditParam;
using ::tools::logging::user_logger::UserLogger;
using ::tools::rest_service::BindKind;

nlohmann::ordered_json UserJson(const models::Users& u, bool groups_loaded) {
  nlohmann::ordered_json j = u;
  if (!groups_loaded) j["groups"] = nullptr;
  return j;
}

namespace {

uctx::UserContext user_context(::tools::http::Context& c) {
  return uctx::UserContext::New(c.ctx(), {uctx::WithUserInfo(::manager::internal::helpers::MustGetUserAccessInfo(c))});
}

}  // namespace

Handler::Handler(std::shared_ptr<uuc::Interface> use_cases, std::shared_ptr<::tools::rest_service::Service> rest,
                 std::shared_ptr<::tools::platform::Executor> after_answer)
    : uc_(::tools::di::NotNil(std::move(use_cases))),
      rest_(::tools::di::NotNil(std::move(rest))),
      after_(::tools::di::NotNil(std::move(after_answer))) {}

void Handler::audit(::tools::http::Context& c, const std::string& action, const std::vector<models::Users>& users,
                    bool with_params) const {
  const auto* logger = c.get_as<UserLogger>("user_logger");
  if (!logger) return;
  std::vector<std::vector<AuditParam>> records;
  for (const auto& u : users) {
    if (with_params) records.push_back({{"id", std::to_string(u.Base.Id)}, {"name", u.Username}});
    else records.emplace_back();
  }
  auto task = std::make_shared<std::function<void()>>([log = *logger, action, records = std::move(records)] {
    for (const auto& params : records) log.Log(action, params);
  });
  // A full queue (or one stopping) writes the records here rather than losing them.
  if (!after_->try_submit([task] { (*task)(); })) (*task)();
}

void Handler::Create(::tools::http::Context& c) const {
  RequestCreate req;
  if (auto st = rest_->Bind(c, req, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto u = uc_->Create(user_context(c), req.to_request());
  if (!u) return rest_->ResponseError(c, u.error());
  c.json_ordered(200, {{"row", UserJson(*u, true)}});
  audit(c, "UserCreate", {*u});
}

void Handler::Edit(::tools::http::Context& c) const {
  RequestId uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  RequestEdit req;
  if (auto st = rest_->Bind(c, req, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto u = uc_->Update(user_context(c), uri.id, req.to_request());
  if (!u) return rest_->ResponseError(c, u.error());
  c.json_ordered(200, {{"row", UserJson(*u, req.groups.has_value())}});
  audit(c, "UserEdit", {*u});
}

void Handler::List(::tools::http::Context& c) const {
  RequestListParams q;
  if (auto st = rest_->Bind(c, q, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  auto page = uc_->GetList(c.ctx(), {q.search, q.first_name, q.last_name, q.middle_name, q.username, q.email,
                                     q.exclude_ids, q.include_ids, q.offset, q.limit, q.order_by, q.order_direction});
  if (!page) return rest_->ResponseError(c, page.error());
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& u : page->users) rows.push_back(UserJson(u, false));
  c.json_ordered(200, {{"rows", rows}, {"total", page->total}});
}

void Handler::Get(::tools::http::Context& c) const {
  RequestId uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto u = uc_->Get(c.ctx(), uri.id);
  if (!u) return rest_->ResponseError(c, u.error());
  c.json_ordered(200, {{"row", UserJson(*u, true)}});
}

void Handler::Delete(::tools::http::Context& c) const {
  RequestId uri;
  if (auto st = rest_->BindUri(c, uri); !st) return rest_->ResponseError(c, st.error());
  auto u = uc_->Delete(user_context(c), uri.id);
  if (!u) return rest_->ResponseError(c, u.error());
  c.status(200);
  audit(c, "UserDelete", {*u});
}

void Handler::DeleteList(::tools::http::Context& c) const {
  RequestDeleteList q;
  if (auto st = rest_->Bind(c, q, BindKind::Query); !st) return rest_->ResponseError(c, st.error());
  auto users = uc_->DeleteList(user_context(c), q.ids);
  if (!users) return rest_->ResponseError(c, users.error());
  c.status(200);
  audit(c, "UserDelete", *users);
}

void Handler::UpdateToken(::tools::http::Context& c) const {
  const auto& caller = ::manager::internal::helpers::MustGetUser(c);
  auto token = uc_->UpdateToken(user_context(c), caller);
  if (!token) return rest_->ResponseError(c, token.error());
  c.json_ordered(200, {{"token", *token}});
}

void Handler::ChangePassword(::tools::http::Context& c) const {
  RequestChangePassword req;
  if (auto st = rest_->Bind(c, req, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  const auto* session = c.get_as<std::string>(::manager::internal::helpers::kSessionTokenKey);
  if (auto st = uc_->ChangePassword(user_context(c), req.old_password, req.new_password, session ? *session : ""); !st)
    return rest_->ResponseError(c, st.error());
  c.json_ordered(200, {{"success", true}});
  audit(c, "ChangePassword", {models::Users{}}, false);
}

void Handler::EditSelf(::tools::http::Context& c) const {
  RequestEditSelf req;
  if (auto st = rest_->Bind(c, req, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto u = uc_->EditSelf(user_context(c),
                         {req.username, req.first_name, req.middle_name, req.last_name, req.email, req.image_path});
  if (!u) return rest_->ResponseError(c, u.error());
  audit(c, "UserEdit", {*u});
  c.json_ordered(200, {{"row", UserJson(*u, false)}});
}

}  // namespace manager::api::http::client_api::user
