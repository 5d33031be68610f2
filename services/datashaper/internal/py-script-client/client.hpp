#pragma once
// The client of the script daemons' three endpoints on the loopback interface. Every request carries
// the daemon's secret; the ping sends a fresh nonce and accepts only the proof computed with that
// secret, so a stale daemon or another program on a reused port is never taken for the new daemon.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"
#include "services/datashaper/internal/py-script-client/json_check.hpp"

namespace services::datashaper::py_script_client {

using tools::platform::Ctx;
using tools::platform::Result;

inline constexpr const char* kSecretHeader = "X-Daemon-Secret";
inline constexpr const char* kNonceHeader = "X-Daemon-Nonce";
inline constexpr const char* kProofHeader = "X-Daemon-Proof";

struct InitResponse {
  std::string error;  // empty when the script loaded
};

// A call's request text: {"function": ..., "args": [...]}.
std::string ExecRequest(const std::string& function, const nlohmann::json& args);

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<InitResponse> InitScript(const Ctx& ctx, int port, const std::string& secret,
                                          const std::string& code) = 0;
  // Sends the call's request text as it is (members other than function and args are ignored by the
  // daemon); the answer {"results": [...]}, one item per argument list, every "error" a text.
  virtual Result<std::string> ExecScript(const Ctx& ctx, int port, const std::string& secret,
                                         const std::string& request) = 0;
  virtual bool Ping(const Ctx& ctx, int port, const std::string& secret) = 0;
};
using InterfacePtr = std::shared_ptr<Interface>;

// Over the process's shared HTTP client. A daemon's answer longer than max_answer_bytes (0: no bound) is
// refused while it arrives, and the call fails with "the script's answer is larger than ...".
InterfacePtr NewClient(std::shared_ptr<const tools::http_client::Client> http, std::size_t max_answer_bytes = 0);

// HMAC-SHA256 of the nonce with the secret, in lower-case hexadecimal (what the daemon answers).
std::string Proof(const std::string& secret, const std::string& nonce);
// 32 random bytes in hexadecimal.
std::string RandomToken();

}  // namespace services::datashaper::py_script_client
