#include "common/backend/tools/remote/kestro-anal/remote.hpp"

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/remote/exchange.hpp"

namespace tools::remote::kestro_anal {

using platform::fail;

namespace {

class Remote : public Interface {
 public:
  Remote(HTTPClientServicePtr http, std::shared_ptr<tools::logging::Logger> log)
      : http_(std::move(http)), log_(std::move(log)) {}

  Result<std::string> GetRedirectUrl(const std::string& address, const std::string& login, const std::string& script_id,
                                     const std::string& session_id) override {
    http_client::QueryValues q{{"login", {login}}, {"script_id", {script_id}}, {"session_id", {session_id}}};
    return login_url(address, q);
  }

  Result<std::string> Login(const Ctx& ctx, const std::string& address, const std::string& login,
                            const std::string& script_id, bool is_guest) override {
    http_client::QueryValues q{{"login", {login}}, {"script_id", {script_id}}};
    if (is_guest) q["is_guest"] = {"true"};
    auto url = login_url(address, q);
    if (!url) return url;
    auto r = http_->GetClient().get(ctx, *url);
    if (!r) {
      log()->errorf("fail to login in kestro anal, error: {}", r.error().what());
      return std::unexpected(r.error());
    }
    if (r->status != 200) {
      log()->errorf("Fail to login in kestro anal, status: {}; body: {}", r->status_line(), r->body);
      return fail("fail to login in kestrovane analytics");
    }
    std::string session;
    try {
      auto j = nlohmann::json::parse(r->body);
      if (auto it = j.find("session"); it != j.end() && !it->is_null()) it->get_to(session);
    } catch (const std::exception& e) {
      log()->errorf("Fail to unmarshal kestro anal reponse, error: {}", e.what());
      return fail(e.what());
    }
    return session;
  }

 private:
  Result<std::string> login_url(const std::string& address, const http_client::QueryValues& q) {
    auto url = ReplacePath(address, "/login", &q);
    if (!url) {
      log()->errorf("Fail to parse kestro anal address, error: {}", url.error().what());
      return url;
    }
    return url;
  }
  const std::shared_ptr<tools::logging::Logger>& log() const { return log_; }

  HTTPClientServicePtr http_;
  std::shared_ptr<tools::logging::Logger> log_;
};

}  // namespace

InterfacePtr NewRemote(HTTPClientServicePtr http, std::shared_ptr<tools::logging::Logger> log) {
  tools::di::NotNil(http);
  tools::di::NotNil(log);
  return std::make_shared<Remote>(std::move(http), std::move(log));
}

}  // namespace tools::remote::kestro_anal
