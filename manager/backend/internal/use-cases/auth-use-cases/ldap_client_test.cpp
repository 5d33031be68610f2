/*
 * Runs BindName over a table of user names and base DNs, then checks which transport texts
 * ParseLdapTransport accepts. Neither part calls Authenticate, so the test needs no directory
 * server.
 */
#include "manager/backend/internal/use-cases/auth-use-cases/ldap_client.hpp"

#include <gtest/gtest.h>

namespace manager::internal::use_cases::auth_use_cases {
namespace {

TEST(LdapBindName, EmailAddressesBindAsTypedOthersGetTheBaseDnDomain) {
  struct Case {
    const char* name;
    const char* base_dn;
    const char* want;  // nullptr: the base DN error
  };
  // In the alice row with four parts, OU=x is skipped and the dc= values are trimmed, lower-cased
  // and joined in their order, which gives corp.example.test.
  const Case cases[] = {
      {"bob@example.test", "dc=x,dc=y", "bob@example.test"},
      {"Bob Smith <bob@example.test>", "dc=x", "Bob Smith <bob@example.test>"},
      {"cn=bob@example.test", "dc=x", "cn=bob@example.test"},  // '=' is an atext character
      {"\"a b\"@example.test", "dc=x", "\"a b\"@example.test"},
      {"alice", "DC=Corp, dc=Example ,OU=x,dc=test", "alice@corp.example.test"},
      {"a..b@example.test", "dc=x", "a..b@example.test@x"},  // not an address
      {"a(b)@x", "dc=x", "a(b)@x@x"},
      {"alice", "ou=people,o=org", nullptr},
      {"", "dc=x", "@x"},
  };
  for (const auto& c : cases) {
    auto r = BindName(c.name, c.base_dn);
    if (!c.want) {
      // ASSERT and not EXPECT: error() must not be read from a result that holds a value, so the
      // test has to stop here.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().what(), "Configuration error: invalid BaseDN");
    } else {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  EXPECT_TRUE(ParseLdapTransport("").has_value());
  EXPECT_EQ(*ParseLdapTransport("ldaps"), LdapTransport::LDAPS);
  EXPECT_EQ(*ParseLdapTransport("none"), LdapTransport::Plain);
  EXPECT_FALSE(ParseLdapTransport("tls").has_value());
}

}  // namespace
}  // namespace manager::internal::use_cases::auth_use_cases
