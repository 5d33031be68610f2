/*
 * Turns the typed plug-in operations into RPC calls and reshapes their replies for the manager.
 * Each operation packs its arguments into a request record and goes through call, which picks the
 * current client, applies the cut-off and redacts error text; the operation then wraps the
 * failure, either plainly or as a bad request. Name is part of the RPC method name, so it has to
 * be set before the first call. One mutex guards client, process and cached description, and it is
 * not held while a plug-in is answering.
 */
#include "manager/backend/internal/tools/ms-manager/ms_point.hpp"

#include <fmt/format.h>

#include "common/backend/tools/redact/redact.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::tools::ms_manager {

using platform::fail;
using platform::Result;
using platform::Status;
namespace se = ::tools::server_errors;

// Hands out a shared copy, so a caller in the middle of a call keeps its client alive even if
// set_client replaces it meanwhile.
std::shared_ptr<service::RpcClient> MsPoint::client() const {
  std::lock_guard l(m_);
  return client_;
}
// Leaves the cached description alone: after a swap Info still answers from what the earlier
// client delivered.
void MsPoint::set_client(std::shared_ptr<service::RpcClient> c) {
  std::lock_guard l(m_);
  client_ = std::move(c);
}
// A shared_ptr<void> keeps the deleter it was created with, so the last release destroys the real
// process object although its type is unknown here.
std::shared_ptr<void> MsPoint::process() const {
  std::lock_guard l(m_);
  return process_;
}
void MsPoint::set_process(std::shared_ptr<void> p) {
  std::lock_guard l(m_);
  process_ = std::move(p);
}
std::optional<service::MsTransportInfoResponse> MsPoint::cache_info() const {
  std::lock_guard l(m_);
  return cache_info_;
}

template <class Reply, class Arg>
Result<Reply> MsPoint::call(const platform::Ctx& ctx, const char* method, const Arg& arg) {
  // Taken once and used to the end, so a restart during the call cannot change the client under
  // it.
  auto c = client();
  // No client has been set yet, or it was set to null; the call fails without sending anything.
  if (!c) return fail(service::kErrShutdown);
  // Read once, so the test and the deadline use the same value even if the cut-off is changed in
  // between.
  const auto ms = call_timeout_ms_.load();
  const platform::Ctx call_ctx = ms > 0 ? ctx.with_timeout(std::chrono::milliseconds(ms)) : ctx;
  // On failure a new error is made from the redacted text alone, so the operations wrap that and
  // not the client's error object.
  auto rep = c->template call<Reply>(call_ctx, service::method_name(Name, method), arg);
  // A plug-in's error text may quote a connection string: its secrets never go further.
  if (!rep) return fail(::tools::redact::dsn(rep.error().what()));
  return rep;
}

// The cache check and the store are separate steps: callers arriving together before the first
// answer may each ask the plug-in, and the last one's reply stays. A failure stores nothing, so
// the next call asks again.
Result<service::MsTransportInfoResponse> MsPoint::Info(const platform::Ctx& ctx) {
  if (auto cached = cache_info()) return *cached;
  auto rep = call<service::MsTransportInfoResponse>(ctx, service::method::kInfo, std::string());
  if (!rep) return fail_wrap(rep.error(), "ms_manager MsPoint Info Call failed");
  // Set before the reply is cached, so the first caller and later ones see the same name.
  rep->SysName = Name;
  // Locked this late because cache_info and call take the same non-recursive mutex themselves;
  // holding it earlier would deadlock.
  std::lock_guard l(m_);
  cache_info_ = *rep;
  return *rep;
}

Status MsPoint::CheckConnection(const platform::Ctx& ctx, std::vector<service::FieldValue> connect_fields) {
  service::MsTransportConnectRequest req{std::move(connect_fields)};
  // The reply's text is ignored: a call that succeeds is the whole answer.
  auto rep = call<std::string>(ctx, service::method::kCheckConnection, req);
  if (!rep) return fail_wrap(rep.error(), "ms_manager MsPoint CheckConnection Call failed");
  return {};
}

Result<std::string> MsPoint::GetDSN(const platform::Ctx& ctx, std::vector<service::FieldValue> connect_fields) {
  service::MsTransportGetDSNRequest req{std::move(connect_fields)};
  auto rep = call<service::MsTransportGetDSNResponse>(ctx, service::method::kGetDSN, req);
  if (!rep) return fail_wrap(rep.error(), "ms_manager MsPoint GetDSN Call failed");
  return std::move(rep->DSN);
}

Result<DatasetListResult> MsPoint::DatasetList(const platform::Ctx& ctx,
                                               std::vector<service::FieldValue> connect_fields,
                                               std::vector<service::FieldValue> query_fields) {
  service::MsTransportDatasetListRequest req{std::move(connect_fields), std::move(query_fields)};
  auto rep = call<service::MsTransportDatasetListResponse>(ctx, service::method::kDatasetList, req);
  if (!rep) return fail_wrap(rep.error(), "ms_manager MsPoint DatasetList Call failed");
  return DatasetListResult{std::move(rep->Rows), rep->Total};
}

Result<GetColumnsResponse> MsPoint::GetColumns(const platform::Ctx& ctx,
                                               std::vector<service::FieldValue> connect_fields,
                                               std::vector<service::FieldValue> query_fields) {
  service::MsTransportGetColumnsRequest req{std::move(connect_fields), std::move(query_fields)};
  auto rep = call<service::MsTransportGetColumnsResponse>(ctx, service::method::kGetColumns, req);
  // From here on a failed call becomes a ServiceError with the plug-in's error as its source,
  // unlike the plain wrapping used above.
  if (!rep) return fail_with(se::BadRequest("ms_manager MsPoint GetColumns Call failed", rep.error()));
  GetColumnsResponse out;
  out.ProgressType = rep->ProgressType;
  out.Columns.reserve(rep->Columns.size());
  // Paths are numbered by position from zero, so the third column gets "col_2", and columns
  // sharing a name still get distinct paths.
  for (std::size_t i = 0; i < rep->Columns.size(); ++i) {
    const auto& c = rep->Columns[i];
    // Filled by position, so the order must follow the fields of ColumnDescription; the plug-in's
    // own Path ends up in SourcePath.
    out.Columns.push_back(ColumnDescription{c.Name, c.Type, cache_connector::common::to_int(c.BaseType), c.Path,
                                            fmt::format("col_{}", i)});
  }
  return out;
}

Result<RowsResult> MsPoint::GetRows(const platform::Ctx& ctx, std::vector<service::FieldValue> connect_fields,
                                    std::vector<service::FieldValue> query_fields, int64_t limit, int64_t offset,
                                    std::string order_by, service::SortOrder sort_order) {
  service::MsTransportGetRowsRequest req{
      std::move(connect_fields), std::move(query_fields), limit, offset, std::move(order_by), sort_order};
  auto rep = call<service::MsTransportGetRowsResponse>(ctx, service::method::kGetRows, req);
  if (!rep) return fail_with(se::BadRequest("ms_manager MsPoint GetRows Call failed", rep.error()));
  return RowsResult{std::move(rep->Rows), rep->Total};
}

Status MsPoint::LoadData(const platform::Ctx& ctx, std::vector<service::FieldValue> connect_fields,
                         std::vector<service::FieldValue> query_fields, std::vector<service::ColumnInfo> columns,
                         std::string network, std::string address, std::string service_name, std::string token,
                         int64_t limit) {
  service::MsTransportLoadDataRequest req{
      std::move(connect_fields), std::move(query_fields), std::move(columns), std::move(network),
      std::move(address),        std::move(service_name), std::move(token),   limit};
  // The reply brings no rows: network, address, service name and token are passed along for the
  // plug-in to push them to.
  auto rep = call<std::string>(ctx, service::method::kLoadData, req);
  if (!rep) return fail_with(se::BadRequest("ms_manager MsPoint LoadData Call failed", rep.error()));
  return {};
}

// Replaces an entry of the same name; whoever still holds the old handle can go on using it.
void InstancesSyncMap::Store(const std::string& name, std::shared_ptr<MsPoint> point) {
  std::unique_lock l(m_);
  map_[name] = std::move(point);
}
// Uses find, since operator[] would insert an empty entry for an unknown name and so could not run
// under a shared lock.
std::shared_ptr<MsPoint> InstancesSyncMap::Load(const std::string& name) const {
  std::shared_lock l(m_);
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : it->second;
}
void InstancesSyncMap::Delete(const std::string& name) {
  std::unique_lock l(m_);
  map_.erase(name);
}
// Copies the map but not the handles: later Store and Delete calls don't show in the copy, while
// changes to an MsPoint do.
std::map<std::string, std::shared_ptr<MsPoint>> InstancesSyncMap::All() const {
  std::shared_lock l(m_);
  return map_;
}

}  // namespace manager::internal::tools::ms_manager
