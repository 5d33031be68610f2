#include "manager/backend/api/http/middleware/auth-backends/auth_backends.hpp"

namespace manager::api::http::middleware::auth_backends {

namespace {

// A slot whose store does not exist yet: it recognises nobody.
class NeverBackend final : public Backend {
 public:
  explicit NeverBackend(std::string type) : type_(std::move(type)) {}
  AuthResult Authenticate(::tools::http::Context&) override { return {}; }
  std::string Type() const override { return type_; }

 private:
  std::string type_;
};

}  // namespace

BackendPtr NewUserAuthBackend() { return std::make_shared<NeverBackend>(kTypeUser); }
BackendPtr NewUserTokenAuthBackend() { return std::make_shared<NeverBackend>(kTypeUser); }
BackendPtr NewUserSharedAuthBackend() { return std::make_shared<NeverBackend>(kTypeUserShared); }

std::optional<std::int64_t> GetRemainTime(const models::Shared& s, std::chrono::system_clock::time_point now) {
  if (!s.SharedUntil) return std::nullopt;
  const auto until = s.SharedUntil->seconds_point();
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - now).count();
  return left > 0 ? left : 0;
}

bool CheckAuth(const ::tools::http::Context&, const models::Shared& s) { return s.Type.Value != "password"; }

}  // namespace manager::api::http::middleware::auth_backends
