#pragma once
// The flow records of the built-in OpenID provider in the general Redis database (redis_db), 180 s per
// step. A flow's record lives under "openid:flow:<state>", a code's record under "openid:code:<code>":
// the prefixes keep a state chosen by a client from naming any other key of the database.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/redis/client.hpp"

namespace manager::internal::cache::openid_cache {

inline constexpr std::chrono::seconds kStepLifetime{180};

// Steps of a flow.
enum Step : int {
  kRequested = 0,    // authorization requested, browser not signed in
  kLoginShown = 1,   // log-in page shown
  kLoggedIn = 2,     // user logged in on the log-in page
  kToAgreement = 3,  // sent to the agreement page
  kAgreementShown = 4,
  kCodeIssued = 5,  // a code's record
  kExchanged = 6,
};

struct State {
  int state = kRequested;
  std::string login;
  std::string oauth_token;  // in a code's record: the code
  std::string user_id;      // the client identifier of the authorization request
  std::string nonce;
  std::string redirect_uri;  // the checked callback of the authorization request
  std::string browser;       // the flow cookie's value: ties every step to the browser that started it
};

class Interface {
 public:
  virtual ~Interface() = default;
  // A missing key is an error too.
  virtual ::tools::platform::Result<State> Get(const ::tools::platform::Ctx& ctx, const std::string& key) = 0;
  virtual ::tools::platform::Status Set(const ::tools::platform::Ctx& ctx, const std::string& key,
                                        const State& value) = 0;
  // Reads and deletes in one step (codes are exchanged once).
  virtual ::tools::platform::Result<State> Take(const ::tools::platform::Ctx& ctx, const std::string& key) = 0;
};

std::string FlowKey(const std::string& state);
std::string CodeKey(const std::string& code);
// True when the text has the form of the codes the provider issues (a random UUID, lower-case
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"); other text is never looked up.
bool IsCodeForm(std::string_view text);

std::shared_ptr<Interface> NewCache(std::shared_ptr<::tools::redis::Client> redis_db);

}  // namespace manager::internal::cache::openid_cache
