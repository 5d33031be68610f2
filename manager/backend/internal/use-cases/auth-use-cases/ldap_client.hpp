#pragma once
// The directory check of the LDAP log-in: one simple bind with the user's name and password against an
// LDAP server or an Active Directory domain controller. Nothing is searched and no attribute is read, so
// no filter is ever built from input.
//
// The password never travels in clear by default: StartTLS (or LDAP over TLS) with the server's
// certificate checked against a configured CA. Plain LDAP only when the setting says so.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::use_cases::auth_use_cases {

enum class LdapTransport { StartTLS, LDAPS, Plain };

// "starttls" (also empty), "ldaps", "none"; anything else is an error.
::tools::platform::Result<LdapTransport> ParseLdapTransport(std::string_view text);

struct LdapSettings {
  std::string server;                                 // active_directory_server
  std::int64_t port = 0;                              // active_directory_port
  std::string base_dn;                                // active_directory_base_dn
  LdapTransport transport = LdapTransport::StartTLS;  // active_directory_tls
  std::string ca_file;                                // active_directory_ca_file (empty: the system's CA store)
  std::chrono::milliseconds timeout{10000};
};

// True when the text parses as one e-mail address (RFC 5322 addr-spec, or "Name <addr-spec>").
bool IsEmailAddress(std::string_view text);

// The domain of a base DN: its dc= parts, lower-cased, joined with dots; empty when it has none.
std::string DomainOfBaseDN(std::string_view base_dn);

// The bind name: the name itself when it is an e-mail address, else name@domain of the base DN
// ("Configuration error: invalid BaseDN" when the base DN has no dc= part).
::tools::platform::Result<std::string> BindName(std::string_view username, std::string_view base_dn);

class LdapDirectory {
 public:
  explicit LdapDirectory(LdapSettings s) : s_(std::move(s)) {}
  // true: the bind succeeded; false: invalid credentials (49) or an empty password (no bind is sent).
  // Errors: "Connection error: ..." and "Bind error (<bind name>): ...".
  ::tools::platform::Result<bool> Authenticate(const std::string& username, const std::string& password) const;
  const LdapSettings& settings() const { return s_; }

 private:
  LdapSettings s_;
};

}  // namespace manager::internal::use_cases::auth_use_cases
