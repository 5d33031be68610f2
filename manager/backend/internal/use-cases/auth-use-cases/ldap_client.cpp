/*
 * Asks a directory server, by one simple bind, whether it accepts a user name and password.
 * Authenticate gets the name to bind with from BindName, which keeps an e-mail address and
 * otherwise appends the domain read from the base DN; the small parsers serve that choice. It then
 * opens a connection of its own for the call, with the configured transport, before it sends the
 * password. The answer has three outcomes: true for accepted, false for refused, and an error when
 * the set-up, connection or server failed.
 */
#include "manager/backend/internal/use-cases/auth-use-cases/ldap_client.hpp"

#include <ldap.h>
#include <sys/time.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace manager::internal::use_cases::auth_use_cases {

using ::tools::platform::fail;
using ::tools::platform::Result;

// An empty setting means StartTLS, so plain text must be asked for by name. The match is exact:
// "LDAPS" is an error.
Result<LdapTransport> ParseLdapTransport(std::string_view text) {
  if (text.empty() || text == "starttls") return LdapTransport::StartTLS;
  if (text == "ldaps") return LdapTransport::LDAPS;
  if (text == "none") return LdapTransport::Plain;
  return fail(fmt::format("active_directory_tls must be starttls, ldaps or none, not {:?}", std::string(text)));
}

namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values.
bool is_atext(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// dot-atom: atext runs separated by single dots.
bool dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char ch : s) {
    if (ch == '.') {
      // prev catches two dots in a row: "a.b" passes, "a..b" does not.
      if (prev == '.') return false;
    } else if (!is_atext(static_cast<unsigned char>(ch))) {
      return false;
    }
    prev = ch;
  }
  return true;
}

bool quoted_string(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // An escape needs a character before the closing quote. In the three characters "\" the
      // backslash would escape the closing quote itself: i becomes 2, and 2 + 1 reaches the size,
      // so the text is refused.
      if (++i + 1 >= s.size()) return false;
      continue;
    }
    if (c == '"' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool addr_spec(std::string_view s) {
  // The last @ splits the text, as a quoted local part may hold one: "a@b"@c has the domain c.
  auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (!(dot_atom(local) || quoted_string(local))) return false;
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    for (char ch : domain.substr(1, domain.size() - 2)) {
      // Values below 0x21 are the control characters and the blank.
      if (ch == '[' || ch == ']' || ch == '\\' || static_cast<unsigned char>(ch) < 0x21) return false;
    }
    return true;
  }
  return dot_atom(domain);
}

// The result points into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A display name: words of atext or quoted strings separated by blanks.
bool phrase(std::string_view s) {
  s = trim(s);
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t') {
      ++i;
      continue;
    }
    if (s[i] == '"') {
      auto j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      // The search steps over escaped pairs two at a time, so j can land past the end; the size
      // test must come before the substr.
      if (j >= s.size() || !quoted_string(s.substr(i, j - i + 1))) return false;
      i = j + 1;
      continue;
    }
    if (!is_atext(static_cast<unsigned char>(s[i])) && s[i] != '.') return false;
    ++i;
  }
  return true;
}

// Lets unique_ptr release the handle on every return path; unbinding also frees a handle that was
// never bound.
struct LdapCloser {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};

// ld may be null when no handle exists yet. The diagnostic text belongs to the caller and is freed
// even when empty; {:?} quotes and escapes the result, so line breaks in a server's text do not
// split the message.
std::string ldap_text(LDAP* ld, int rc) {
  std::string out = ldap_err2string(rc);
  char* diag = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    if (*diag) out += fmt::format(" ({})", diag);
    ldap_memfree(diag);
  }
  return fmt::format("LDAP Result Code {} {:?}", rc, out);
}

}  // namespace

bool IsEmailAddress(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty()) return false;
  if (s.back() == '>') {
    auto lt = s.rfind('<');
    if (lt == std::string_view::npos) return false;
    // For "Al <a@b>" the size is 8 and lt is 3, so 8 - 3 - 2 = 3 characters from index 4 give
    // "a@b".
    return phrase(s.substr(0, lt)) && addr_spec(s.substr(lt + 1, s.size() - lt - 2));
  }
  return addr_spec(s);
}

// Joins the dc parts in order and skips the others: "OU=Staff, DC=Example,DC=test" gives
// "example.test". Lower-casing first lets "DC=" match; without a dc part the result is empty.
std::string DomainOfBaseDN(std::string_view base_dn) {
  std::string lower(base_dn);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string out;
  std::size_t start = 0;
  while (start <= lower.size()) {
    auto comma = lower.find(',', start);
    if (comma == std::string::npos) comma = lower.size();
    std::string_view part = trim(std::string_view(lower).substr(start, comma - start));
    if (part.starts_with("dc=")) {
      if (!out.empty()) out += '.';
      out += part.substr(3);
    }
    start = comma + 1;
  }
  return out;
}

Result<std::string> BindName(std::string_view username, std::string_view base_dn) {
  if (IsEmailAddress(username)) return std::string(username);
  std::string domain = DomainOfBaseDN(base_dn);
  if (domain.empty()) return fail("Configuration error: invalid BaseDN");
  return fmt::format("{}@{}", username, domain);
}

Result<bool> LdapDirectory::Authenticate(const std::string& username, const std::string& password) const {
  auto bind_name = BindName(username, s_.base_dn);
  if (!bind_name) return std::unexpected(bind_name.error());

  const char* scheme = s_.transport == LdapTransport::LDAPS ? "ldaps" : "ldap";
  const std::string uri = fmt::format("{}://{}:{}", scheme, s_.server, s_.port);
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, uri.c_str());
  if (rc != LDAP_SUCCESS) return fail(fmt::format("Connection error: {}", ldap_text(nullptr, rc)));
  std::unique_ptr<LDAP, LdapCloser> ld(raw);

  int version = LDAP_VERSION3;
  ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
  // Otherwise libldap would follow referrals to other servers by itself.
  ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval tv{};
  // Splits milliseconds into the two fields: 2500 gives 2 seconds and 500000 microseconds.
  tv.tv_sec = static_cast<time_t>(s_.timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((s_.timeout.count() % 1000) * 1000);
  ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &tv);
  if (s_.transport != LdapTransport::Plain) {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (!s_.ca_file.empty()) ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, s_.ca_file.c_str());
    int is_server = 0;
    // Must follow the certificate options, since the new client context is built from them.
    rc = ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &is_server);
    if (rc != LDAP_OPT_SUCCESS)
      return fail(fmt::format("Connection error: TLS set-up failed: {}", ldap_text(ld.get(), rc)));
  }
  // Open the connection now (and finish TLS), so a dead server is a connection error.
  rc = s_.transport == LdapTransport::StartTLS ? ldap_start_tls_s(ld.get(), nullptr, nullptr) : ldap_connect(ld.get());
  if (rc != LDAP_SUCCESS) return fail(fmt::format("Connection error: {}", ldap_text(ld.get(), rc)));

  // Servers may answer a simple bind with an empty password with success without checking
  // anything, so it is refused here. Doing it after the connection keeps a dead server an error
  // for this input too.
  if (password.empty()) return false;

  berval cred{};
  cred.bv_val = const_cast<char*>(password.data());
  cred.bv_len = password.size();
  rc = ldap_sasl_bind_s(ld.get(), bind_name->c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc == LDAP_SUCCESS) return true;
  // Only this code means a refused log-in; any other stays an error, so an outage is not taken for
  // a wrong password.
  if (rc == LDAP_INVALID_CREDENTIALS) return false;
  return fail(fmt::format("Bind error ({}): {}", *bind_name, ldap_text(ld.get(), rc)));
}

}  // namespace manager::internal::use_cases::auth_use_cases
