#include "common/backend/cache-connector/connections/dsn.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace cache_connector::connections {

using tools::platform::fail;
using tools::platform::Status;

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus_is_blank reads "+" as a blank (query escaping).
Result<std::string> decode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus_is_blank) {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return fail("dsn: bad percent escape");
      const int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h < 0 || l < 0) return fail("dsn: bad percent escape");
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<int> parse_port(std::string_view p) {
  int port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535)
    return fail(fmt::format("dsn: port \"{}\" is not a number from 1 to 65535", p.substr(0, 16)));
  return port;
}

Status check_host(std::string_view host) {
  if (host.empty()) return fail("dsn: no host");
  if (host.find_first_of("/?@#;{}=%\\ '\"") != std::string_view::npos || host.find('\0') != std::string_view::npos)
    return fail("dsn: the host holds a character a host name cannot have");
  return {};
}

Status check_params(const UrlDsn& u, std::initializer_list<std::string_view> known) {
  for (const auto& [k, v] : u.params) {
    bool ok = false;
    for (auto n : known) ok = ok || k == n;
    if (!ok) return fail(fmt::format("dsn: unknown parameter \"{}\"", k.substr(0, 40)));
  }
  return {};
}

}  // namespace

Result<UrlDsn> ParseUrlDsn(std::string_view dsn) {
  UrlDsn u;
  const auto sep = dsn.find("://");
  if (sep == std::string_view::npos) return fail("dsn: no scheme");
  u.scheme = std::string(dsn.substr(0, sep));
  std::string_view rest = dsn.substr(sep + 3);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.find('#') != std::string_view::npos) return fail("dsn: a fragment is not allowed");
  // The user-info ends at the last "@" (escaped names hold none, raw passwords may).
  std::string_view authority = rest, path;
  const auto at = rest.rfind('@');
  const auto slash = rest.find('/', at == std::string_view::npos ? 0 : at);
  if (slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::string_view user = info, pw;
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      pw = info.substr(colon + 1);
    }
    auto du = decode(user, true);
    auto dp = decode(pw, true);
    if (!du || !dp) return fail("dsn: bad percent escape in the user part");
    u.user = std::move(*du);
    u.password = std::move(*dp);
  }
  std::string_view host = authority, port;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (auto st = check_host(host); !st) return fail(st.error());
  u.host = std::string(host);
  if (!port.empty()) {
    auto p = parse_port(port);
    if (!p) return fail(p.error());
    u.port = *p;
  }
  // The plug-ins escape the database name, so a raw "/", ":" or "@" there came from an unescaped field (a
  // host such as "evil/x") and the string is not what it seems.
  if (path.find_first_of("/:@") != std::string_view::npos) return fail("dsn: the database part holds a raw / : or @");
  auto dpath = decode(path, true);
  if (!dpath) return fail(dpath.error());
  u.path = std::move(*dpath);
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (kv.empty()) continue;
    const auto eq = kv.find('=');
    auto k = decode(kv.substr(0, eq), true);
    auto v = decode(eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1), true);
    if (!k || !v) return fail("dsn: bad percent escape in the parameters");
    u.params.emplace_back(std::move(*k), std::move(*v));
  }
  return u;
}

namespace {

std::string setting(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string MssqlOdbcDriver() { return setting(kMssqlOdbcDriverEnv, "FreeTDS"); }
std::string VerticaOdbcDriver() { return setting(kVerticaOdbcDriverEnv, "Vertica"); }

std::string OdbcValue(std::string_view v) {
  // Some drivers read braces literally: only values that need them get them.
  const bool plain =
      !v.empty() && v.find_first_of(";{}=") == std::string_view::npos && v.front() != ' ' && v.back() != ' ';
  if (plain) return std::string(v);
  std::string out = "{";
  for (char c : v) {
    if (c == '}') out += '}';
    out += c;
  }
  return out + "}";
}

std::string PqValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

Result<std::string> PostgresConnInfo(std::string_view dsn, std::string_view application_name) {
  auto u = ParseUrlDsn(dsn);
  if (!u) return fail(u.error());
  if (u->scheme != "postgres" && u->scheme != "postgresql") return fail("dsn: not a postgres:// DSN");
  if (auto st = check_params(*u, {"sslmode", "connect_timeout", "application_name"}); !st) return fail(st.error());
  std::string out = fmt::format("host={} port={} dbname={} user={} password={}", PqValue(u->host),
                                u->port ? u->port : 5432, PqValue(u->path), PqValue(u->user), PqValue(u->password));
  std::string app(application_name);
  for (const auto& [k, v] : u->params) {
    if (k == "sslmode") {
      if (v != "disable" && v != "allow" && v != "prefer" && v != "require" && v != "verify-ca" && v != "verify-full")
        return fail(fmt::format("dsn: unknown sslmode \"{}\"", v.substr(0, 40)));
      out += " sslmode=" + PqValue(v);
    } else if (k == "connect_timeout") {
      if (auto p = parse_port(v); !p) return fail("dsn: connect_timeout is not a number");
      out += " connect_timeout=" + PqValue(v);
    } else if (k == "application_name" && app.empty()) {
      app = v;
    }
  }
  if (!app.empty()) out += " application_name=" + PqValue(app);
  return out;
}

std::string PostgresTlsWarning(std::string_view dsn) {
  auto u = ParseUrlDsn(dsn);
  if (!u) return {};
  std::string mode;
  for (const auto& [k, v] : u->params)
    if (k == "sslmode") mode = v;
  if (mode != "disable" && mode != "allow") return {};
  return fmt::format("postgres: sslmode={}: the connection to {}:{} may go unencrypted", mode, u->host,
                     u->port ? u->port : 5432);
}

Result<tools::db::mysql::MysqlDsn> MysqlDsn(std::string_view dsn) {
  auto d = tools::db::mysql::parse_mysql_dsn(std::string(dsn));
  if (!d) return fail(tools::platform::Error("dsn: not a MySQL DSN"));
  if (!d->system_vars.empty())
    return fail(fmt::format("dsn: unknown parameter \"{}\"", d->system_vars.begin()->first.substr(0, 40)));
  if (d->net != "tcp") return fail("dsn: only tcp(host:port) is allowed");
  if (auto st = check_host(d->host); !st) return fail(st.error());
  return d;
}

namespace {

Result<UrlDsn> odbc_url(std::string_view dsn, std::string_view scheme) {
  auto u = ParseUrlDsn(dsn);
  if (!u) return fail(u.error());
  if (u->scheme != scheme) return fail(fmt::format("dsn: not a {}:// DSN", scheme));
  return u;
}

}  // namespace

Result<std::string> SqlServerOdbc(std::string_view dsn, std::string_view driver) {
  auto u = odbc_url(dsn, "sqlserver");
  if (!u) return fail(u.error());
  if (auto st = check_params(*u, {"database"}); !st) return fail(st.error());
  std::string db = u->path;
  for (const auto& [k, v] : u->params)
    if (k == "database") db = v;
  return fmt::format("Driver={};Server={};Port={};Database={};Uid={};Pwd={};TDS_Version=7.4;ClientCharset=UTF-8;",
                     OdbcValue(driver), OdbcValue(u->host), u->port ? u->port : 1433, OdbcValue(db), OdbcValue(u->user),
                     OdbcValue(u->password));
}

Result<std::string> VerticaOdbc(std::string_view dsn, std::string_view driver) {
  auto u = odbc_url(dsn, "vertica");
  if (!u) return fail(u.error());
  if (auto st = check_params(*u, {}); !st) return fail(st.error());
  return fmt::format("Driver={};Servername={};Port={};Database={};UID={};PWD={};", OdbcValue(driver),
                     OdbcValue(u->host), u->port ? u->port : 5433, OdbcValue(u->path), OdbcValue(u->user),
                     OdbcValue(u->password));
}

Result<tools::db::clickhouse::ChOptions> ClickHouseOptions(std::string_view dsn) {
  auto u = ParseUrlDsn(dsn);
  if (!u) return fail(u.error());
  if (u->scheme != "clickhouse") return fail("dsn: not a clickhouse:// DSN");
  if (auto st = check_params(*u, {"secure", "dial_timeout", "read_timeout", "write_timeout", "compress", "debug",
                                  "database", "username", "password"});
      !st)
    return fail(st.error());
  tools::db::clickhouse::ChOptions o;
  bool secure = false;
  o.database = u->path;
  o.user = u->user.empty() ? "default" : u->user;
  o.password = u->password;
  for (const auto& [k, v] : u->params) {
    if (k == "secure") secure = v == "true" || v == "1";
    else if (k == "database" && o.database.empty()) o.database = v;
    else if (k == "username" && u->user.empty()) o.user = v;
    else if (k == "password" && u->password.empty()) o.password = v;
  }
  o.url = fmt::format("{}://{}:{}", secure ? "https" : "http", u->host, u->port ? u->port : 8123);
  return o;
}

}  // namespace cache_connector::connections
