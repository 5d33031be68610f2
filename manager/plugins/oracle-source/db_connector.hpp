#pragma once
// The Oracle connector over the client library's C interface (OCI, declarations of our own in oci.hpp).
// The library is loaded at run time (dlopen): first by the system's library search path, then from
// $ORACLE_HOME/lib. Without it every Connect fails with the loader's error.
//
// Connect makes an environment (threaded), a session pool with the PoolParams and pings one session; every
// statement then runs on a session taken from the pool for it, with an error handle of its own, so the
// page and the count of GetRows run at once. The session's formats are set so that values arrive as text
// the connector reads back: NUMBER as decimal text, DATE and TIMESTAMP as "YYYY-MM-DD HH24:MI:SS[.FF9]"
// (TIMESTAMP WITH TIME ZONE with "TZH:TZM"), INTERVAL DAY TO SECOND as its text; RAW and LONG RAW arrive
// as bytes. Columns of excluded types (BLOB, BFILE, OBJECT) are not fetched.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/db-plugins/sql_handlers.hpp"
#include "manager/plugins/oracle-source/oci.hpp"

namespace oracle_source {

// The parameters of the client's session pool.
struct PoolParams {
  std::string user, password, connect_string;  // connect string "//host:port/service"
  int min_sessions = 1, max_sessions = 1000, increment = 1;
  std::string session_max_lifetime = "1h0m0s", wait_timeout = "30s", session_timeout = "5m0s";
  bool standalone = false;
};
PoolParams Params(const std::vector<db_plugins::FieldValue>& fields);

std::string PageSql(const std::string& query, const std::string& order_by, service::SortOrder order, int64_t limit,
                    int64_t offset);
cache_connector::common::ColumnType BaseType(const std::string& type_name);
bool Excluded(const std::string& type_name);
// The text of a duration the way durations are written here ("26h0m0s", "1.5s", "250µs").
std::string FormatDuration(int64_t nanos);
// decimal: the client delivered the value as decimal text (NUMBER).
service::Value Convert(service::Value v, const std::string& type_name, bool decimal);

// Loads the client library once and resolves its calls; the loader's error when it cannot be found, or the
// name of a call the library lacks.
db_plugins::Result<const oci::Api*> LoadClientLibrary();

// The type name of a described column by its external type code ("" for a code not listed).
std::string TypeName(oci::ub2 type);
// "[+-]DD HH:MI:SS[.FFFFFFFFF]", the text of an INTERVAL DAY TO SECOND, in nanoseconds.
std::optional<int64_t> ParseIntervalDs(std::string_view text);
// "YYYY-MM-DD HH24:MI:SS[.FF][ TZH:TZM]" as an instant (UTC when no offset is given).
std::optional<service::TimeInstant> ParseDateTime(std::string_view text);

class Connector : public db_plugins::DBConnector {
 public:
  ~Connector() override;
  db_plugins::Status Connect(const std::vector<db_plugins::FieldValue>& fields) override;
  void Disconnect() override;
  db_plugins::Result<std::vector<service::ColumnInfo>> GetColumns(const std::string& query) override;
  std::string GetDSN(const std::vector<db_plugins::FieldValue>&) override { return ""; }
  db_plugins::Result<std::vector<service::DataItem>> GetRows(const std::string& query, const std::string& order_by,
                                                             service::SortOrder order, int64_t limit,
                                                             int64_t offset) override;
  db_plugins::Result<int64_t> GetTotal(const std::string& query) override;
  db_plugins::Result<std::unique_ptr<db_plugins::DBReader>> NewDBReader(int64_t limit,
                                                                        const std::string& query) override;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;  // shared with a load's cursor, which may outlive the call
};

}  // namespace oracle_source
