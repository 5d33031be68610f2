#pragma once
// The client of the outside analytics server's guest log-in: Login asks the server for a session of a
// login and scenario; GetRedirectUrl builds the browser's address of the server's login page with that
// session. No gateway look-up: the server's address comes with each call. Failures are written at error
// level to the application log and returned.

#include <memory>
#include <string>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/remote/http_client_service.hpp"

namespace tools::remote::kestro_anal {

using platform::Ctx;
using platform::Result;

class Interface {
 public:
  virtual ~Interface() = default;
  // ADDRESS/login?login=L&script_id=S&session_id=X (the address's own path replaced). Makes no request.
  virtual Result<std::string> GetRedirectUrl(const std::string& address, const std::string& login,
                                             const std::string& script_id, const std::string& session_id) = 0;
  // GET ADDRESS/login?is_guest=true&login=L&script_id=S (is_guest left out without the flag); the
  // answer's "session".
  virtual Result<std::string> Login(const Ctx& ctx, const std::string& address, const std::string& login,
                                    const std::string& script_id, bool is_guest) = 0;
};
using InterfacePtr = std::shared_ptr<Interface>;

// A missing HTTP client service or log stops the process with "is nil!".
InterfacePtr NewRemote(HTTPClientServicePtr http, std::shared_ptr<tools::logging::Logger> log);

}  // namespace tools::remote::kestro_anal
