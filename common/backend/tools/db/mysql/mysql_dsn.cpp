/*
 * Turns a DSN string into a MysqlDsn, cutting it from the outside in: first the slash before the
 * database name, then credentials and network address on its left, then database name and
 * parameters on its right. Fields the string does not mention keep the defaults of MysqlDsn. The
 * first problem ends the parse with an error that names the part at fault. Only the database name
 * and the parameter values are URL-unescaped; user, password and address are taken literally.
 */
#include "common/backend/tools/db/mysql/mysql_dsn.hpp"

#include <cctype>
#include <fmt/format.h>

#include "common/backend/tools/platform/duration.hpp"

namespace tools::db::mysql {

using platform::fail;
using platform::Result;

namespace {

// Decodes %XX escapes, so "meta%2Fx" becomes "meta/x". Both hex digits are checked before
// std::stoi sees them, so it cannot throw here; a cut-off escape such as "%2" at the end is an
// error. A '+' becomes a space only for parameter values, because in a database name it is an
// ordinary character.
Result<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        return fail(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Result<bool> parse_bool(const std::string& v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return fail("invalid bool value: " + v);
}

// Fractions below a millisecond are cut off by the cast; "1.5s" gives 1500.
Result<std::chrono::milliseconds> parse_ms(const std::string& v) {
  auto d = platform::parse_duration(v);
  if (!d) return std::unexpected(d.error().wrap("invalid duration"));
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

}  // namespace

Result<MysqlDsn> parse_mysql_dsn(const std::string& dsn) {
  MysqlDsn out;
  size_t slash = dsn.rfind('/');
  // The last '/' that is not inside the address parentheses.
  {
    // A socket path has slashes of its own. In "u@unix(/run/x.sock)" the last slash lies before
    // the ')', so the search starts again from the ')', finds nothing, and the DSN is refused
    // instead of being split inside the path.
    size_t close = dsn.rfind(')');
    if (slash != std::string::npos && close != std::string::npos && slash < close) slash = dsn.find('/', close);
  }
  if (slash == std::string::npos) return fail("invalid DSN: missing the slash separating the database name");
  std::string head = dsn.substr(0, slash);
  std::string tail = dsn.substr(slash + 1);
  size_t open_paren = head.find('(');
  // The last '@' before the '(' ends the credentials, and the first ':' in them ends the user. So
  // "app:p@ss:w@rd@tcp(...)" gives user "app" and password "p@ss:w@rd". With no '@' at all, the
  // whole head is read as the network address.
  size_t at = head.rfind('@', open_paren == std::string::npos ? std::string::npos : open_paren);
  std::string netaddr = head;
  if (at != std::string::npos) {
    std::string cred = head.substr(0, at);
    netaddr = head.substr(at + 1);
    size_t colon = cred.find(':');
    if (colon == std::string::npos) {
      out.user = cred;
    } else {
      out.user = cred.substr(0, colon);
      out.password = cred.substr(colon + 1);
    }
  }
  std::string addr;
  // An empty address part, as in "/db" or "root@/", leaves net at "tcp" and so the default host
  // and port.
  if (!netaddr.empty()) {
    size_t p = netaddr.find('(');
    if (p == std::string::npos) {
      out.net = netaddr;
    } else {
      if (netaddr.back() != ')') return fail("invalid DSN: network address not terminated (missing closing brace)");
      out.net = netaddr.substr(0, p);
      addr = netaddr.substr(p + 1, netaddr.size() - p - 2);
    }
  }
  if (out.net == "tcp") {
    if (!addr.empty()) {
      size_t c = addr.rfind(':');
      std::string host = addr, port;
      // IPv6 addresses contain colons, so brackets mark where the host ends. "[::1]:3310" has its
      // ']' at index 4, which gives host "::1" and port "3310".
      if (!addr.empty() && addr[0] == '[') {  // [::1]:3306
        size_t e = addr.find(']');
        if (e == std::string::npos) return fail("invalid DSN: bad IPv6 address " + addr);
        host = addr.substr(1, e - 1);
        if (e + 1 < addr.size() && addr[e + 1] == ':') port = addr.substr(e + 2);
      } else if (c != std::string::npos) {
        host = addr.substr(0, c);
        port = addr.substr(c + 1);
      }
      out.host = host.empty() ? "127.0.0.1" : host;
      if (!port.empty()) {
        try {
          size_t used = 0;
          int pn = std::stoi(port, &used);
          // std::stoi stops at the first non-digit, so "33x" would pass as 33 without the check on
          // used. This throw and the ones from stoi itself end in the same catch and become one
          // error.
          if (used != port.size() || pn <= 0 || pn > 65535) throw std::invalid_argument(port);
          out.port = pn;
        } catch (...) {
          return fail("invalid DSN: bad port " + port);
        }
      }
    }
  } else if (out.net == "unix") {
    out.socket = addr;  // empty: the client library's default socket
  } else {
    return fail("invalid DSN: unknown network " + out.net);
  }
  std::string params;
  size_t q = tail.find('?');
  std::string db = tail;
  if (q != std::string::npos) {
    db = tail.substr(0, q);
    params = tail.substr(q + 1);
  }
  auto dbn = unescape(db, false);
  if (!dbn) return std::unexpected(dbn.error().wrap("invalid DSN: database name"));
  out.dbname = *dbn;
  size_t p = 0;
  // p moves one past each '&', and past the end after the last pair, which stops the loop. Empty
  // pairs, as in "a=1&&b=2" or after a trailing '&', are skipped.
  while (!params.empty() && p <= params.size()) {
    size_t e = params.find('&', p);
    if (e == std::string::npos) e = params.size();
    std::string kv = params.substr(p, e - p);
    p = e + 1;
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) return fail("invalid DSN: parameter without value: " + kv);
    std::string k = kv.substr(0, eq);
    auto vr = unescape(kv.substr(eq + 1), true);
    if (!vr) return std::unexpected(vr.error().wrap("invalid DSN: parameter " + k));
    std::string v = *vr;
    // Names are matched case-sensitively, and a repeated parameter overwrites the earlier value.
    // The driver options in the last known branch are accepted and dropped, so that they do not
    // end up among the session variables.
    if (k == "timeout") out.connect_timeout = KV_TRY_WRAP(parse_ms(v), "invalid DSN: timeout");
    else if (k == "readTimeout") out.read_timeout = KV_TRY_WRAP(parse_ms(v), "invalid DSN: readTimeout");
    else if (k == "writeTimeout") out.write_timeout = KV_TRY_WRAP(parse_ms(v), "invalid DSN: writeTimeout");
    else if (k == "charset") out.charset = v.substr(0, v.find(','));
    else if (k == "collation") out.collation = v;
    else if (k == "tls") out.tls = v;
    else if (k == "parseTime") out.parse_time = KV_TRY_WRAP(parse_bool(v), "invalid DSN: parseTime");
    else if (k == "loc") out.loc = v;
    else if (k == "clientFoundRows") out.client_found_rows = KV_TRY_WRAP(parse_bool(v), "invalid DSN: clientFoundRows");
    else if (k == "multiStatements" || k == "allowNativePasswords" || k == "interpolateParams" ||
             k == "allowOldPasswords" || k == "allowCleartextPasswords" || k == "columnsWithAlias" ||
             k == "maxAllowedPacket" || k == "rejectReadOnly" || k == "checkConnLiveness" || k == "strict")
      continue;  // driver behaviour this client has by construction, or does not need
    else {
      // A session variable name may hold only letters, digits and '_', so "bad;name" is refused.
      // The value is not checked and keeps any quotes it carries.
      for (char c : k)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
          return fail("invalid DSN: bad session variable name " + k);
      out.system_vars[k] = v;
    }
  }
  return out;
}

}  // namespace tools::db::mysql
