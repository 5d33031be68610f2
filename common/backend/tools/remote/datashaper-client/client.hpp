#pragma once
// The client of datashaper's script API: open a Python script (an identifier comes back), call one of
// its functions on a batch of argument lists, close it. Datashaper is found through the gateway
// ("datashaper"); every request carries Module-Name, and Module-Token when the module secret is set.
//
// Failures: an unreachable datashaper is the ServiceError "bad gateway" / 502 (no title or message); a
// script datashaper refuses to open (400, 404) or a call it refuses (400: past its time limit, an answer
// past its size bound) is a "bad request" ServiceError whose message is datashaper's error text; any other
// status is an error naming it. A failure inside one call of the
// script is not an error here: it is that call's ExecScriptResult::error.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/gateway-client/client.hpp"
#include "common/backend/tools/remote/gateway-client/discovery_wrapper.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"

namespace tools::remote::datashaper_client {

using platform::Ctx;
using platform::Result;
using platform::Status;

struct OpenScriptRequest {
  std::string pyCode{};
};
struct OpenScriptResponse {
  std::string uid{};
  template <class V>
  void visit(V& v) {
    v("uid", uid);
  }
};
struct ExecScriptRequest {
  std::string function{};
  std::vector<std::vector<nlohmann::json>> args{};  // one argument list per call
};
struct ExecScriptResult {
  nlohmann::json result{};
  std::string error{};  // empty when the call succeeded
  template <class V>
  void visit(V& v) {
    v("result", result);
    v("error", error);
  }
};
struct ExecScriptResponse {
  std::vector<ExecScriptResult> results{};
  template <class V>
  void visit(V& v) {
    v("results", results);
  }
};
struct ErrorResponse {
  std::string error{};
  template <class V>
  void visit(V& v) {
    v("error", error);
  }
};

using ::tools::json::from_json;
using ::tools::json::to_json;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status CloseScript(const Ctx& ctx, const std::string& uid) = 0;
  // One result per argument list, in the same order.
  virtual Result<std::vector<ExecScriptResult>> ExecScript(const Ctx& ctx, const std::string& uid,
                                                           const std::string& function,
                                                           const std::vector<std::vector<nlohmann::json>>& args) = 0;
  virtual Result<OpenScriptResponse> OpenScript(const Ctx& ctx, const std::string& py_code) = 0;
};
using InterfacePtr = std::shared_ptr<Interface>;

// A missing HTTP client service, gateway client or options.log stops the process with "is nil!".
InterfacePtr NewClient(HTTPClientServicePtr http, gateway_client::InterfacePtr gateway, std::string module_name,
                       gateway_client::GatewayDiscoveryWrapper::Options options, std::string module_token = "");

}  // namespace tools::remote::datashaper_client
