#include "services/datashaper/internal/python-script/handler.hpp"

namespace services::datashaper::python_script {

using tools::rest_service::BindKind;

Handler::Handler(python_script_use_case::InterfacePtr use_case, std::shared_ptr<tools::rest_service::Service> rest)
    : uc_(std::move(use_case)), rest_(std::move(rest)) {
  if (!uc_ || !rest_) throw std::runtime_error("python_script NewHandler: is nil!");
}

void Handler::OpenScript(tools::http::Context& c) {
  OpenScriptRequest req;
  if (auto st = rest_->Bind(c, req, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  auto uid = uc_->OpenScript(c.ctx(), req.pyCode);
  if (!uid) return rest_->ResponseError(c, uid.error());
  c.json(200, {{"uid", *uid}});
}

void Handler::ExecScript(tools::http::Context& c) {
  ExecScriptRequestBody body;
  if (auto st = rest_->Bind(c, body, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  UidRequest path;
  if (auto st = rest_->BindUri(c, path); !st) return rest_->ResponseError(c, st.error());
  auto results = uc_->ExecuteScript(c.ctx(), path.Uid, body.function, body.args);
  if (!results) return rest_->ResponseError(c, results.error());
  nlohmann::json list = nlohmann::json::array();
  auto& arr = list.get_ref<nlohmann::json::array_t&>();
  arr.reserve(results->size());
  for (auto& r : *results) {
    nlohmann::json item = nlohmann::json::object();
    item["result"] = std::move(r.result);
    item["error"] = std::move(r.error);
    arr.push_back(std::move(item));
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["results"] = std::move(list);
  c.json(200, answer);
}

void Handler::CloseScript(tools::http::Context& c) {
  UidRequest path;
  if (auto st = rest_->BindUri(c, path); !st) return rest_->ResponseError(c, st.error());
  if (auto st = uc_->CloseScript(path.Uid); !st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

void Handler::Register(tools::http::RouterGroup& group) {
  group.POST("/py-script", [this](tools::http::Context& c) { OpenScript(c); });
  group.POST("/py-script/:uid", [this](tools::http::Context& c) { ExecScript(c); });
  group.DELETE("/py-script/:uid", [this](tools::http::Context& c) { CloseScript(c); });
}

}  // namespace services::datashaper::python_script
