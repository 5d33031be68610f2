#pragma once
// The common part of the SQL source plug-ins. Each plug-in implements a DBConnector (one per RPC call)
// and a DBReader (one per load); SqlServiceHandlers runs the plug-in operations over them:
//   - CheckConnection: Connect within 20 s ("bad credentials or connect timeout"); a connect that takes
//     longer finishes on its own, drops its outcome and disconnects.
//   - GetRows: the page and the total run at the same time on the same connector (the total as a task of
//     the plug-in's executor).
//   - LoadData: answers at once and runs the load on the frame's LoadRunner: a reader task sends chunks of
//     Limit rows into a queue of 10 chunks, a pusher task pushes them to the manager one at a time and
//     reports push failures and stop answers through a queue of 10 errors. After the first failed push or
//     stop the pusher pushes nothing more. A load whose source fails pushes one last chunk without rows,
//     Complete false, carrying Error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/service/msgpack.hpp"
#include "common/backend/service/records.hpp"
#include "common/backend/source-plugins/load.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace db_plugins {

using service::ColumnInfo;
using service::DataItem;
using service::FieldValue;
using service::SortOrder;
using tools::platform::Error;
using tools::platform::Result;
using tools::platform::Status;

// The load machinery is the source plug-ins' frame (common/backend/source-plugins/load.hpp).
using source_plugins::Chunk;
using source_plugins::ChunkQueue;
using source_plugins::ErrorQueue;
using source_plugins::kChunkQueueSize;
using source_plugins::kErrorQueueSize;
using source_plugins::kStoppedByManager;
using source_plugins::Log;
using source_plugins::PushChunk;
using source_plugins::PushFn;
// A load's reader: sends the query's rows in chunks; `stop` fires when the process shuts down.
using DBReader = source_plugins::Reader;

inline constexpr auto kConnectTimeout = std::chrono::seconds(20);
inline constexpr const char* kConnectTimeoutError = "bad credentials or connect timeout";

class DBConnector {
 public:
  virtual ~DBConnector() = default;
  virtual Status Connect(const std::vector<FieldValue>& fields) = 0;
  // Harmless after a failed Connect; logs its own failures.
  virtual void Disconnect() = 0;
  virtual Result<std::vector<ColumnInfo>> GetColumns(const std::string& query) = 0;
  virtual std::string GetDSN(const std::vector<FieldValue>& fields) = 0;
  virtual Result<std::vector<DataItem>> GetRows(const std::string& query, const std::string& order_by, SortOrder order,
                                                int64_t limit, int64_t offset) = 0;
  virtual Result<int64_t> GetTotal(const std::string& query) = 0;
  virtual Result<std::unique_ptr<DBReader>> NewDBReader(int64_t limit, const std::string& query) = 0;
};

// The query text of the query fields: the first "sql" value, trimmed, trailing ";" removed.
std::string prepareSql(const std::vector<FieldValue>& query_fields);

class SqlServiceHandlers {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout = kConnectTimeout;
    PushFn push;  // empty: PushChunk over the handlers' own push client
  };
  SqlServiceHandlers();
  explicit SqlServiceHandlers(Options options);
  ~SqlServiceHandlers();  // stops the loads in progress and joins every task

  Status CheckConnection(std::shared_ptr<DBConnector> c, service::MsTransportConnectRequest req);
  service::MsTransportGetDSNResponse GetDSN(std::shared_ptr<DBConnector> c, service::MsTransportGetDSNRequest req);
  Result<service::MsTransportGetColumnsResponse> GetColumns(std::shared_ptr<DBConnector> c,
                                                            service::MsTransportGetColumnsRequest req);
  Result<service::MsTransportGetRowsResponse> GetRows(std::shared_ptr<DBConnector> c,
                                                      service::MsTransportGetRowsRequest req);
  Status LoadData(std::shared_ptr<DBConnector> c, service::MsTransportLoadDataRequest req);

  // Ends the loads in progress (their queues give up) and joins every task.
  void stop();
  // Waits until no task runs (tests).
  void wait_idle();

 private:
  Options opt_;
  // The loads, with their connection to the manager; the handlers' other background work runs on its executor.
  source_plugins::LoadRunner runner_;
};

// ---- Helpers for readers over a row cursor ----

// A cursor over a load's result, as a plug-in's client delivers it.
class RowCursor {
 public:
  virtual ~RowCursor() = default;
  // Names and type names of the result columns (after the first row may have been fetched).
  virtual Result<std::vector<std::pair<std::string, std::string>>> Columns() = 0;
  // The next row's values, in column order; false at the end of the result; an error ends the read.
  virtual Result<bool> Next(std::vector<service::Value>& row) = 0;
  virtual void Close() = 0;

  // A cursor that can write its values straight into the push encoding answers true; the reader then moves
  // with Advance and writes each kept column with Encode instead of taking Next's values, so no value is
  // built on the way. Encode writes what the reader's conversion would make of the value (nil for NULL).
  virtual bool encodes() const { return false; }
  virtual Result<bool> Advance() { return tools::platform::fail("the cursor does not encode"); }
  virtual void Encode(std::size_t column, service::msgpack::Writer& w) {
    w.nil();
    (void)column;
  }
};

// The reader of every plug-in with a cursor: mapScan (excluded columns skipped, values converted, a later
// column of the same name wins) and the chunking rules.
class CursorReader : public DBReader {
 public:
  using ExcludeFn = std::function<bool(const std::string& type)>;
  using ConvertFn = std::function<service::Value(service::Value v, const std::string& type)>;
  CursorReader(std::unique_ptr<RowCursor> cursor, int64_t limit, ExcludeFn exclude, ConvertFn convert)
      : cursor_(std::move(cursor)), limit_(limit), exclude_(std::move(exclude)), convert_(std::move(convert)) {}
  void Read(ChunkQueue& chunks, ErrorQueue& errors, std::stop_token stop) override;

 private:
  std::unique_ptr<RowCursor> cursor_;
  int64_t limit_;
  int64_t progress_ = 0;
  ExcludeFn exclude_;
  ConvertFn convert_;
};

// ---- Connection-string pieces shared by the plug-ins ----

// The trimmed Value of the first field named key; "" when there is none.
std::string Field(const std::vector<FieldValue>& fields, std::string_view key);
// A connection field "port": empty (the client's default) or a number from 1 to 65535, digits only; anything
// else fails with "the port must be a number from 1 to 65535" (a port such as "5432/other?x=" would move the
// rest of the field into the connection string's path and parameters).
Status CheckPort(std::string_view port);

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d (negative before it), for client libraries that
// hand dates over as text or as fields.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
// Percent-encoding of a URL query component: unreserved bytes stay, ' ' -> '+', others %XX.
std::string QueryEscape(std::string_view s);
// The order column as one identifier in the given quote character, the quote doubled inside.
std::string QuoteIdent(std::string_view name, char quote);
// Fails with "the query must be a single statement" when the statement text holds a ";" outside quotes
// and comments (for clients that would run each statement of such a text).
Status SingleStatement(std::string_view sql);
// Text of a decimal as a 64-bit float; a malformed text is logged and gives 0.
double DecimalToFloat(const std::string& text);

}  // namespace db_plugins
