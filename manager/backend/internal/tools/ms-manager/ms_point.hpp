#pragma once
// The manager's handle on one running plug-in (MsPoint): its RPC client and the operations that call the
// plug-in; the concurrent map of handles by plug-in name (InstancesSyncMap). Each call runs under the
// caller's context (the request's or the load's), its deadline brought forward to the plug-in call cut-off;
// any number of threads call through one MsPoint at once, multiplexed on its client.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/service/records.hpp"
#include "common/backend/service/rpc_client.hpp"
#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::tools::ms_manager {

namespace platform = ::tools::platform;

// The column description handed on to the dataset operations and web clients (the column service's Info).
struct ColumnDescription {
  std::string Name;        // name
  std::string FieldType;   // field_type
  int32_t BaseType = 0;    // base_type
  std::string SourcePath;  // source_path
  std::string Path;        // path: "col_<i>"
  template <class V>
  void visit(V& v) {
    v("name", Name);
    v("field_type", FieldType);
    v("base_type", BaseType);
    v("source_path", SourcePath);
    v("path", Path);
  }
  bool operator==(const ColumnDescription&) const = default;
};

struct GetColumnsResponse {
  std::vector<ColumnDescription> Columns;             // columns
  std::optional<service::ProgressType> ProgressType;  // progress_type
  template <class V>
  void visit(V& v) {
    v("columns", Columns);
    v("progress_type", ProgressType);
  }
};
using ::tools::json::from_json;
using ::tools::json::to_json;

struct DatasetListResult {
  std::vector<service::ResultDatasetList> Rows;
  int64_t Total = 0;
};

struct RowsResult {
  std::vector<service::DataItem> Rows;
  int64_t Total = 0;
};

class MsPoint {
 public:
  // Set once, before the instance is shared.
  std::string Address;  // socket path, or "localhost:<port>"
  std::string Name;     // plug-in name and RPC service name
  int64_t Index = 0;    // TCP port (kept across restarts)
  // Changed by restarts and force stops while other threads read them.
  std::atomic<int64_t> Restarts{0};
  std::atomic<bool> ForceStop{false};

  // The plug-in's current process (the process manager's type; opaque here).
  std::shared_ptr<void> process() const;
  void set_process(std::shared_ptr<void> p);
  // The plug-in call cut-off: each call's context gets a deadline this far ahead (zero: the caller's own
  // deadline only); the caller then gets "context deadline exceeded".
  void set_call_timeout(std::chrono::milliseconds t) { call_timeout_ms_ = t.count(); }

  // The client is swapped on every restart while other threads call through it.
  std::shared_ptr<service::RpcClient> client() const;
  void set_client(std::shared_ptr<service::RpcClient> c);
  // The cached description (set by Info).
  std::optional<service::MsTransportInfoResponse> cache_info() const;

  platform::Result<service::MsTransportInfoResponse> Info(const platform::Ctx& ctx);
  platform::Status CheckConnection(const platform::Ctx& ctx, std::vector<service::FieldValue> connect_fields);
  platform::Result<std::string> GetDSN(const platform::Ctx& ctx, std::vector<service::FieldValue> connect_fields);
  platform::Result<DatasetListResult> DatasetList(const platform::Ctx& ctx,
                                                  std::vector<service::FieldValue> connect_fields,
                                                  std::vector<service::FieldValue> query_fields);
  platform::Result<GetColumnsResponse> GetColumns(const platform::Ctx& ctx,
                                                  std::vector<service::FieldValue> connect_fields,
                                                  std::vector<service::FieldValue> query_fields);
  platform::Result<RowsResult> GetRows(const platform::Ctx& ctx, std::vector<service::FieldValue> connect_fields,
                                       std::vector<service::FieldValue> query_fields, int64_t limit, int64_t offset,
                                       std::string order_by, service::SortOrder sort_order);
  platform::Status LoadData(const platform::Ctx& ctx, std::vector<service::FieldValue> connect_fields,
                            std::vector<service::FieldValue> query_fields, std::vector<service::ColumnInfo> columns,
                            std::string network, std::string address, std::string service_name, std::string token,
                            int64_t limit);

 private:
  template <class Reply, class Arg>
  platform::Result<Reply> call(const platform::Ctx& ctx, const char* method, const Arg& arg);

  mutable std::mutex m_;
  std::shared_ptr<void> process_;
  std::atomic<int64_t> call_timeout_ms_{0};
  std::shared_ptr<service::RpcClient> client_;
  std::optional<service::MsTransportInfoResponse> cache_info_;
};

// Plug-in name -> MsPoint, safe for concurrent use.
class InstancesSyncMap {
 public:
  void Store(const std::string& name, std::shared_ptr<MsPoint> point);
  // The instance, or nullptr when there is none.
  std::shared_ptr<MsPoint> Load(const std::string& name) const;
  void Delete(const std::string& name);
  // A snapshot of every entry.
  std::map<std::string, std::shared_ptr<MsPoint>> All() const;

 private:
  mutable std::shared_mutex m_;
  std::map<std::string, std::shared_ptr<MsPoint>> map_;
};

}  // namespace manager::internal::tools::ms_manager
