#pragma once
// Hides the secrets of connection strings before they are printed, logged or put into an error text.
//
//   redact::dsn("postgresql://app:s3cret@db/meta")          -> "postgresql://app:********@db/meta"
//   redact::dsn("host=db\tpassword=s3cret user=app")       -> "host=db\tpassword=******** user=app"
//   redact::text_of(libpq_message, dsn)                     -> the message without the DSN's secrets
//
// Forms understood: URLs with user information (scheme://user:secret@host, also when the rest of the URL
// is malformed), the driver form user:secret@tcp(host)/db, and key=value lists separated by any
// whitespace, ';', '&', '?' or ',' (libpq, ODBC, URL queries) whose key names a password: password, pwd,
// passwd, pass, sslpassword, sslkey_password, secret, (any key ending in "password" or "secret"). Values
// may be quoted ('...', "...", {...} as ODBC writes them). A ':' after such a key counts as '=', so a
// mistyped "password:secret" is hidden too. When in doubt more is masked, never less.

#include <string>
#include <string_view>

namespace tools::redact {

// The text that replaces a secret.
inline constexpr std::string_view kMask = "********";

// The connection string with every secret replaced by kMask.
std::string dsn(std::string_view dsn);

// text (an error message or log line that may quote the DSN or parts of it) with dsn's secrets hidden:
// the forms above are masked where the text holds them, and so is a quoted fragment of dsn that the
// text echoes (libpq: missing "=" after "..."), in the characters that stand for one of dsn's secrets.
// The rest of the text stays as it is, so a short secret never marks its letters elsewhere.
std::string text_of(std::string_view text, std::string_view dsn);

}  // namespace tools::redact
