/*
 * Turns the service's start and load steps into one open operation and passes calls and closes
 * through, adding its own text to the errors it hands back.
 */
#include "services/datashaper/internal/python-script-use-case/use_case.hpp"

namespace services::datashaper::python_script_use_case {

using tools::platform::fail_wrap;

namespace {

class UseCase final : public Interface {
 public:
  explicit UseCase(py_script_service::InterfacePtr s) : s_(std::move(s)) {}

  Result<std::string> OpenScript(const Ctx& ctx, const std::string& code) override {
    auto uid = s_->PyDaemonRun(ctx);
    if (!uid) return fail_wrap(uid.error(), "python_script_use_case useCase OpenScript PyDaemonRun failed");
    auto st = s_->InitScript(ctx, *uid, code);
    if (st) return uid;
    // The daemon already runs under a uid the caller will not learn, so it is closed here; left
    // alone it would hold a port and a place among the open scripts until the idle sweep.
    auto closed = s_->CloseScript(*uid);
    if (!closed) return fail_wrap(closed.error(), "python_script_use_case useCase OpenScript CloseScript failed");
    return fail_wrap(st.error(), "python_script_use_case useCase OpenScript InitScript failed");
  }

  Result<std::string> ExecuteScript(const Ctx& ctx, const std::string& uid, const std::string& request) override {
    auto r = s_->ExecScript(ctx, uid, request);
    if (!r) return fail_wrap(r.error(), "python_script_use_case useCase ExecuteScript ExecScript failed");
    return r;
  }

  Status CloseScript(const std::string& uid) override {
    auto st = s_->CloseScript(uid);
    if (!st) return fail_wrap(st.error(), "python_script_use_case useCase CloseScript CloseScript failed");
    return {};
  }

 private:
  py_script_service::InterfacePtr s_;
};

}  // namespace

InterfacePtr NewUseCase(py_script_service::InterfacePtr service) {
  // Refused here so that the methods can use the service without a check.
  if (!service) throw std::runtime_error("python_script_use_case NewUseCase: service is nil!");
  return std::make_shared<UseCase>(std::move(service));
}

}  // namespace services::datashaper::python_script_use_case
