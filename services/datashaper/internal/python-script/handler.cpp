/*
 * Maps HTTP requests for scripts onto the use case. A handler method binds the input, makes one
 * call and writes either the result or, through ResponseError, the error, returning at the first
 * failure. Uids come from the path, code and arguments from the JSON body.
 */
#include "services/datashaper/internal/python-script/handler.hpp"

#include "services/datashaper/internal/py-script-client/json_check.hpp"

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
  // The argument lists can be large: a well-formed body is checked in one pass without being decoded
  // and goes to the daemon as it came; anything else goes through the binder for its error answer.
  if (!py_script_client::WellFormedCall(c.body())) {
    // The bound body is used for its validation only and then dropped; the use case gets the raw
    // text below.
    ExecScriptRequestBody body;
    if (auto st = rest_->Bind(c, body, BindKind::JSON); !st) return rest_->ResponseError(c, st.error());
  }
  UidRequest path;
  if (auto st = rest_->BindUri(c, path); !st) return rest_->ResponseError(c, st.error());
  auto answer = uc_->ExecuteScript(c.ctx(), path.Uid, c.body());
  if (!answer) return rest_->ResponseError(c, answer.error());
  // The daemon's answer is already JSON text and is sent without being parsed.
  c.json_text(200, std::move(*answer));
}

void Handler::CloseScript(tools::http::Context& c) {
  UidRequest path;
  if (auto st = rest_->BindUri(c, path); !st) return rest_->ResponseError(c, st.error());
  if (auto st = uc_->CloseScript(path.Uid); !st) return rest_->ResponseError(c, st.error());
  c.status(200);
}

void Handler::Register(tools::http::RouterGroup& group) {
  // The routes keep a pointer to this Handler, so it must outlive the engine that serves them.
  group.POST("/py-script", [this](tools::http::Context& c) { OpenScript(c); });
  group.POST("/py-script/:uid", [this](tools::http::Context& c) { ExecScript(c); });
  group.DELETE("/py-script/:uid", [this](tools::http::Context& c) { CloseScript(c); });
}

}  // namespace services::datashaper::python_script
