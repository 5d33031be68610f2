#pragma once
// The DSN syntax of the usual MySQL drivers, read into the options of libmariadb:
//   [user[:password]@][net[(address)]]/dbname[?param1=value1&...&paramN=valueN]
// e.g. "app:secret@tcp(127.0.0.1:3306)/meta?charset=utf8mb4&parseTime=true&timeout=5s".
// net is "tcp" (address host:port, port 3306 when missing) or "unix" (address a socket path).
// Known parameters: timeout, readTimeout, writeTimeout (durations such as "5s"), charset (the first of a
// comma list), collation, tls ("true", "skip-verify", "preferred", "false"), parseTime, loc,
// multiStatements, clientFoundRows; any other parameter is a session variable set on connect
// ("sql_mode='ANSI'" style values, taken as they are).

#include <chrono>
#include <map>
#include <string>

#include "common/backend/tools/platform/error.hpp"

namespace tools::db::mysql {

struct MysqlDsn {
  std::string user;
  std::string password;
  std::string net = "tcp";
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string socket;
  std::string dbname;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  std::string charset = "utf8mb4";
  std::string collation;
  std::string tls = "false";
  bool parse_time = false;
  std::string loc = "UTC";
  bool client_found_rows = false;
  // Session variables to set after connecting, in name order.
  std::map<std::string, std::string> system_vars;
};

platform::Result<MysqlDsn> parse_mysql_dsn(const std::string& dsn);

}  // namespace tools::db::mysql
