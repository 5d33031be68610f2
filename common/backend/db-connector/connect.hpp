#pragma once
// Opening a service's metadata database and its Redis clients.
//
//   auto db = db_connector::ConnectDB("postgres", dsn);        // ends the process on failure
//   auto rows = db_connector::OrderBy(db->query("users"), field, dir).find(ctx, *db->pool());
//   db->logger()->set_writer(...);                             // send the statement log elsewhere
//   auto [redis, err] = db_connector::ConnectRedis("127.0.0.1", "6379", "", "", 0);
//
// Kinds, by exact name: "postgres" (a libpq connection string or URI), "sqlite" (a file path, optionally
// with parameters; "PRAGMA foreign_keys = ON" on every connection), "mysql" (the Go-driver DSN syntax).
// The statement log keeps the standard settings: failing statements only, 200 ms slow threshold,
// coloured, "no rows" look-ups not logged, to standard output.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/backend/db-connector/query.hpp"
#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/platform/clock.hpp"
#include "common/backend/tools/redis/client.hpp"
#include "common/backend/tools/types/utc_time.hpp"

namespace db_connector {

using tools::platform::Status;

// The bound of the one check OpenDB and ConnectRedis make on a new connection.
inline constexpr std::chrono::seconds kOpenCheckTimeout{30};

struct Config {
  db::SqlLogConfig log;
  // Where the statement log goes (standard output by default).
  db::WriterSqlLogger::Writer log_writer = db::WriterSqlLogger::stdout_writer();
  // The clock of creation and update timestamps (read in UTC).
  std::shared_ptr<tools::platform::Clock> clock = std::make_shared<tools::platform::SystemClock>();
  // Connections are not thread-safe; the pool hands one out per operation or transaction. At most
  // twice the number of cores (at least 4) are open at once, and as many are kept idle. A composition root
  // sets pool.timers to its runtime's timer service (WithTimers).
  db::PoolOptions pool = default_pool_options();
  // PostgreSQL: each connection prepares the queries it runs again, once (tools::db::postgres::PgOptions).
  // Off for a connection pooler that moves a session's statements between server sessions.
  bool statement_cache = true;

  static db::PoolOptions default_pool_options();
};

// Adjusts the configuration before the connection opens; an error ends the process.
using Option = std::function<Status(Config&)>;

// The timer service that fires the pool's statement deadlines (it must outlive the DB).
inline Option WithTimers(tools::platform::TimerService& timers) {
  return [&timers](Config& c) -> Status {
    c.pool.timers = &timers;
    return {};
  };
}

class DB {
 public:
  DB(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::WriterSqlLogger> logger,
     std::shared_ptr<tools::platform::Clock> clock)
      : pool_(std::move(pool)), logger_(std::move(logger)), clock_(std::move(clock)) {}

  db::Dialect dialect() const { return pool_->dialect(); }
  const std::shared_ptr<db::Pool>& pool() const { return pool_; }
  const std::shared_ptr<db::WriterSqlLogger>& logger() const { return logger_; }
  // A fresh query handle on a table.
  Query query(std::string table) const { return Query(std::move(table)); }
  // The current time in UTC, for create_date / update_date.
  tools::types::UTCTime now() const { return tools::types::UTCTime::now(*clock_).utc(); }

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::WriterSqlLogger> logger_;
  std::shared_ptr<tools::platform::Clock> clock_;
};

// Opens and checks the connection once; errors are returned ("Structure DB driver `%v` type unsupported"
// for an unknown kind).
tools::platform::Result<std::shared_ptr<DB>> OpenDB(const std::string& kind, const std::string& dsn,
                                                    const std::vector<Option>& options = {});

// OpenDB that never returns a failure: an option error is written to standard error with a date and time
// stamp, an open error as one line to standard output, an unsupported kind as "Structure DB driver `%v`
// type unsupported" to standard error with the stamp; each ends the process with status 1.
std::shared_ptr<DB> ConnectDB(const std::string& kind, const std::string& dsn, const std::vector<Option>& options = {});

// A client of host:port with the password, user name and database index, checked with one PING. The
// client is returned even when the PING failed ("Cannot Ping: %v" is then written to standard error with
// a date and time stamp), together with the PING's error.
std::pair<std::shared_ptr<tools::redis::Client>, Status> ConnectRedis(const std::string& host, const std::string& port,
                                                                      const std::string& password,
                                                                      const std::string& username, int db);

// "2006/01/02 15:04:05 " in local time, the stamp of the lines above.
std::string log_stamp();

}  // namespace db_connector
