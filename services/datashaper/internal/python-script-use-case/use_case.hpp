#pragma once
// The script use case: open (start a daemon, load the code), call, close.
#include <memory>
#include <string>
#include <vector>

#include "services/datashaper/internal/py-script-service/service.hpp"

namespace services::datashaper::python_script_use_case {

using tools::platform::Ctx;
using tools::platform::Result;
using tools::platform::Status;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<std::string> OpenScript(const Ctx& ctx, const std::string& code) = 0;
  // request: {"function": ..., "args": [...]} as the caller sent it; the answer {"results": [...]}.
  virtual Result<std::string> ExecuteScript(const Ctx& ctx, const std::string& uid, const std::string& request) = 0;
  virtual Status CloseScript(const std::string& uid) = 0;
};
using InterfacePtr = std::shared_ptr<Interface>;

InterfacePtr NewUseCase(py_script_service::InterfacePtr service);

}  // namespace services::datashaper::python_script_use_case
