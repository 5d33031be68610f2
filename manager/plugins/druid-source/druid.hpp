#pragma once
// The Druid broker as druid-source sees it: the connection's addresses with the status check, the SQL
// request body, the columns from the header object, and the load's reader that streams the answer.
//
// Every request goes through the plug-in's one HTTP client: a connection is given 30 s, a query's answer may
// take as long as it needs but fails after `idle` without a byte (the status check is bounded as a whole).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/service/records.hpp"
#include "common/backend/source-plugins/load.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "manager/plugins/druid-source/rows.hpp"

namespace druid_source {

using tools::platform::Ctx;

inline constexpr const char* kSqlPath = "druid/v2/sql";
inline constexpr const char* kColumnsNotFound = "Columns not found!";
// The status check: one try and up to 5 more after a transport failure, 429 or 5xx (not 501), 0.1 s to 3 s
// apart, each bounded as a whole.
inline constexpr int kStatusRetries = 5;
inline constexpr std::chrono::milliseconds kStatusTimeout{30'000};
// A query's answer fails after this long without a byte.
inline constexpr std::chrono::milliseconds kAnswerIdle{300'000};
// The answer to a columns query holds only the header object.
inline constexpr std::size_t kMaxHeaderAnswer = 16 << 20;

struct ConnectionData {
  std::string Host;
  std::string Port;
  std::string URL;
  std::string Path = kSqlPath;
  std::string Login;
  std::string Password;
};

// The broker's address: "http://" in front unless the host begins with "http", one trailing "/" cut, then
// ":" and the port.
std::string BrokerAddress(std::string host, const std::string& port);
// The "sql" query field trimmed of white space, then of every final ";".
std::string SqlQuery(const std::vector<service::FieldValue>& query_fields);
// The request body: query, resultFormat "object" and the three header flags, in that order.
std::string QueryBody(const std::string& query, bool header);
// The columns query around the user's.
std::string ColumnsQuery(const std::string& query);
// The base type of an SQL type name, any case.
cache_connector::common::ColumnType BaseTypeOfSqlType(std::string_view sql_type);
// The columns of the header answer: one per member of its first element, in the element's own order.
Result<std::vector<service::ColumnInfo>> FormColumns(std::string_view answer);
// Column name -> path and type (a later column of a name replaces an earlier one).
ColumnsMap GetColumnsMap(const std::vector<service::ColumnInfo>& columns);

class DruidClient {
 public:
  struct Options {
    std::chrono::milliseconds idle = kAnswerIdle;
    std::chrono::milliseconds status_pause_min{100};
    std::chrono::milliseconds status_pause_max{3000};
  };
  DruidClient() : DruidClient(Options{}) {}
  explicit DruidClient(Options options);

  // The addresses of the connect fields, after the broker's status check answered.
  Result<ConnectionData> GetConnection(const Ctx& ctx, const std::vector<service::FieldValue>& connect_fields) const;
  // POSTs the body to the connection's SQL address; the answer's blocks go to `on_block` as they arrive.
  Status Post(const Ctx& ctx, const ConnectionData& conn, std::string body,
              const std::function<Status(std::string_view)>& on_block) const;
  Result<std::vector<service::ColumnInfo>> Columns(const Ctx& ctx, const ConnectionData& conn,
                                                   const std::string& query) const;

 private:
  Options opt_;
  tools::http_client::Client http_;
};

// A load: the query's answer streamed into chunks of Limit rows.
class DruidReader : public source_plugins::Reader {
 public:
  DruidReader(const DruidClient& client, ConnectionData conn, std::string body, ColumnsMap columns, int64_t limit)
      : client_(client), conn_(std::move(conn)), body_(std::move(body)), columns_(std::move(columns)), limit_(limit) {}
  void Read(source_plugins::ChunkQueue& chunks, source_plugins::ErrorQueue& errors, std::stop_token stop) override;

 private:
  const DruidClient& client_;
  ConnectionData conn_;
  std::string body_;
  ColumnsMap columns_;
  int64_t limit_;
};

}  // namespace druid_source
