#include "manager/backend/internal/services/auth-service/auth_service.hpp"

#include <gtest/gtest.h>

namespace manager::internal::services::auth_service {
namespace {

class TwoProviders final : public OIDCProviderRegistry {
 public:
  std::vector<std::string> ActiveProviders() const override { return {"corp", "partners"}; }
};

std::string list(const Interface& s) { return nlohmann::ordered_json(s.ActiveAuthMethods()).dump(); }

TEST(AuthMethods, ListFollowsTheSwitches) {
  struct Case {
    Settings s;
    std::string methods;
  } cases[] = {
      {Settings{}, R"([{"type":"api","params":null}])"},
      {Settings{false, false, false, false, "api"}, R"([{"type":"api","params":null}])"},
      {Settings{true, true, false, true, "ldap"},
       R"([{"type":"ldap","params":null},{"type":"custom_client_rec","params":null},{"type":"api","params":null}])"},
      {Settings{false, false, true, false, "openIDConnect"},
       R"([{"type":"openIDConnect","params":{"oidc_provider_name":"corp"}},)"
       R"({"type":"openIDConnect","params":{"oidc_provider_name":"partners"}}])"},
      {Settings{false, true, false, false, "custom_client_rec"}, R"([{"type":"custom_client_rec","params":null}])"},
  };
  for (const auto& c : cases) {
    auto s = NewService(std::make_shared<TwoProviders>(), c.s);
    EXPECT_EQ(list(*s), c.methods);
    EXPECT_EQ(s->DefaultAuthMethod(), c.s.default_method);
  }
  // No provider registered: the OpenID switch alone still offers the password log-in.
  auto empty = NewService(NewEmptyOIDCProviderRegistry(), Settings{false, false, true, false, "api"});
  EXPECT_EQ(list(*empty), R"([{"type":"api","params":null}])");
}

TEST(AuthMethods, InactiveDefaultStopsStartUp) {
  for (const auto& s :
       {Settings{false, false, false, true, "ldap"}, Settings{false, false, false, false, "openIDConnect"},
        Settings{true, false, false, false, "api"}}) {
    try {
      NewService(NewEmptyOIDCProviderRegistry(), s);
      ADD_FAILURE() << s.default_method;
    } catch (const InactiveDefaultMethod& e) {
      EXPECT_STREQ(e.what(), "configured DefaultAuthMethod is not active, please check internal config");
    }
  }
}

}  // namespace
}  // namespace manager::internal::services::auth_service
