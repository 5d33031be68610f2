#pragma once
// The script routes: POST /py-script (open), POST /py-script/:uid (call), DELETE /py-script/:uid (close).
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "services/datashaper/internal/python-script-use-case/use_case.hpp"

namespace services::datashaper::python_script {

using tools::rest_service::field;

struct OpenScriptRequest {
  std::string pyCode;
  static auto fields() { return std::make_tuple(field("PyCode", &OpenScriptRequest::pyCode, {.json = "pyCode"})); }
};

struct ExecScriptRequestBody {
  std::string function;
  nlohmann::json args;  // list of argument lists, passed to the daemon as it came
  static auto fields() {
    return std::make_tuple(field("Function", &ExecScriptRequestBody::function, {.json = "function"}),
                           field("Args", &ExecScriptRequestBody::args, {.json = "args"}));
  }
};

struct UidRequest {
  std::string Uid;
  static auto fields() { return std::make_tuple(field("Uid", &UidRequest::Uid, {.uri = "uid"})); }
};

class Handler {
 public:
  Handler(python_script_use_case::InterfacePtr use_case, std::shared_ptr<tools::rest_service::Service> rest);
  void OpenScript(tools::http::Context& c);
  void ExecScript(tools::http::Context& c);
  void CloseScript(tools::http::Context& c);
  // The three routes on the group (its middleware applies).
  void Register(tools::http::RouterGroup& group);

 private:
  python_script_use_case::InterfacePtr uc_;
  std::shared_ptr<tools::rest_service::Service> rest_;
};

}  // namespace services::datashaper::python_script
