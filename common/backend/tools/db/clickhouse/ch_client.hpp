#pragma once
// A client of ClickHouse's HTTP interface (libcurl, keep-alive). Statements go as the POST body; reads come
// back in FORMAT JSON, whose "meta" gives every result column's ClickHouse type; inserts go as
// JSONEachRow bodies. The user and password travel in the X-ClickHouse-User / X-ClickHouse-Key headers,
// never in the URL. Thread-safe: concurrent calls use their own keep-alive handles.
//
//   auto ch = ChClient::open({.url = "http://127.0.0.1:8123", .database = "cache"});
//   auto rs = (*ch)->query(ctx, "SELECT id, col_0 FROM collection_1");   // db::QueryResult
//   auto st = (*ch)->exec(ctx, "ALTER TABLE t DELETE WHERE id = '...'");

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/db/result.hpp"
#include "common/backend/tools/platform/ctx.hpp"

namespace tools::db::clickhouse {

using platform::Ctx;
using platform::Result;
using platform::Status;

struct ChOptions {
  std::string url = "http://127.0.0.1:8123";  // scheme, host and port; no credentials
  std::string user = "default";
  std::string password{};
  std::string database{};  // empty: the server's default
  long connect_timeout_ms = 10000;
};

// The user and password become header lines: either holding CR, LF or NUL is refused (it would end the
// header line and start another).
Status check_credentials(const ChOptions& options);

class ChClient {
 public:
  // Checks the credentials' form (check_credentials), then that the server answers (SELECT 1).
  static Result<std::unique_ptr<ChClient>> open(ChOptions options);
  ~ChClient();
  ChClient(const ChClient&) = delete;
  ChClient& operator=(const ChClient&) = delete;

  // A statement that returns rows. FORMAT JSON is appended. Columns carry ClickHouse's type name in
  // db_type; values are null, bool, int64/uint64 (64-bit integers arrive as texts and are read back),
  // double or text. A ctx that ends aborts the transfer and kills the statement on the server.
  Result<QueryResult> query(const Ctx& ctx, std::string_view sql);
  // A statement without rows (DDL, INSERT ... VALUES, ALTER ... UPDATE/DELETE).
  Status exec(const Ctx& ctx, std::string_view sql);
  // INSERT INTO <table_sql> FORMAT JSONEachRow with one JSON object per row (table_sql quoted by the caller).
  Status insert_json_rows(const Ctx& ctx, std::string_view table_sql, const std::vector<nlohmann::json>& rows);

  Status ping(const Ctx& ctx);
  const ChOptions& options() const { return options_; }

 private:
  explicit ChClient(ChOptions options);
  struct Reply {
    long status = 0;
    std::string body;
  };
  Result<Reply> post(const Ctx& ctx, const std::string& body);
  void kill_query(const std::string& query_id);
  void* acquire();
  void release(void* handle);

  ChOptions options_;
  std::string endpoint_;
  std::mutex mu_;
  std::vector<void*> idle_;  // CURL easy handles kept for keep-alive
};

// The values of a FORMAT JSON answer as database values, read by the column's ClickHouse type.
Result<QueryResult> parse_json_result(std::string_view body);

// The type inside Nullable(...) / LowCardinality(...), e.g. "Nullable(UInt8)" -> "UInt8".
std::string_view base_type_name(std::string_view ch_type);

}  // namespace tools::db::clickhouse
