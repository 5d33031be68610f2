// A small plug-in for tests of the plug-in runtime and the plug-in host. It serves every operation but
// PreviewData and SendMessage (those answer "panic recovery").
//
// Connection fields: "host"; "fail" (CheckConnection, GetDSN fail with this text); "sleep_ms" (each
// operation waits this long first). Query fields: "rows" (rows of the source, default 10); "fail"
// (LoadData and GetRows fail with this text); "panic" (the operation throws); "sleep_ms".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/backend/service/bind_fields.hpp"
#include "common/backend/service/core-client/core_client.hpp"
#include "common/backend/service/ms_server.hpp"
#include "common/backend/tools/platform/executor.hpp"
#include "common/backend/service/test-plugin/sample_rows.hpp"

namespace {

using namespace service;
using tools::platform::fail;
using tools::platform::Result;
using tools::platform::Status;

struct Settings {
  std::string Host, Fail, SleepMs, Rows, Panic;
  template <class V>
  void visit(V& v) {
    v("host", Host);
    v("fail", Fail);
    v("sleep_ms", SleepMs);
    v("rows", Rows);
    v("panic", Panic);
  }
  void apply() const {
    if (!SleepMs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(SleepMs)));
    if (!Panic.empty()) throw std::runtime_error("test plug-in panic: " + Panic);
  }
  int64_t rows() const { return Rows.empty() ? 10 : std::stoll(Rows); }
};

Settings settings_of(const std::vector<FieldValue>& a, const std::vector<FieldValue>& b = {}) {
  Settings s;
  (void)BindFields(a, &s);
  Settings q;
  (void)BindFields(b, &q);
  if (!q.Rows.empty()) s.Rows = q.Rows;
  if (!q.Panic.empty()) s.Panic = q.Panic;
  if (!q.SleepMs.empty()) s.SleepMs = q.SleepMs;
  if (!q.Fail.empty()) s.Fail = q.Fail;
  return s;
}

FieldInfo field(std::string name, std::string type, bool secure = false) {
  FieldInfo f;
  f.Labels = {{"ru", name}, {"en", name}};
  f.Type = std::move(type);
  f.Name = std::move(name);
  f.KeepSecure = secure;
  f.Validation = {{"required", ""}};
  return f;
}

class TestHandlers : public MsHandlers {
 public:
  MsTransportInfoResponse Info() override {
    MsTransportInfoResponse r;
    r.Name = {{"ru", "Тестовый источник"}, {"en", "Test source"}};
    r.Version = "1.0.0";
    r.Type = {0};
    r.Handlers = {0};
    r.ConnectFields = {field("host", "string"), field("password", "password", true)};
    r.QueryFields = {field("rows", "string")};
    return r;
  }

  Status CheckConnection(MsTransportConnectRequest req) override {
    Settings s = settings_of(req.ConnectFields);
    s.apply();
    if (!s.Fail.empty()) return fail(s.Fail);
    return {};
  }

  Result<MsTransportGetDSNResponse> GetDSN(MsTransportGetDSNRequest req) override {
    Settings s = settings_of(req.ConnectFields);
    s.apply();
    if (!s.Fail.empty()) return fail(s.Fail);
    return MsTransportGetDSNResponse{"test://" + s.Host};
  }

  Result<MsTransportDatasetListResponse> DatasetList(MsTransportDatasetListRequest req) override {
    settings_of(req.ConnectFields, req.QueryFields).apply();
    MsTransportDatasetListResponse r;
    r.Rows = {{"t1", "first", true}, {"t2", "second", std::nullopt}};
    r.Total = 2;
    return r;
  }

  Result<MsTransportGetColumnsResponse> GetColumns(MsTransportGetColumnsRequest req) override {
    settings_of(req.ConnectFields, req.QueryFields).apply();
    using cache_connector::common::ColumnType;
    MsTransportGetColumnsResponse r;
    r.Columns = {{"Id", "id", "int8", ColumnType::Number},
                 {"Name", "name", "text", ColumnType::Text},
                 {"At", "at", "timestamptz", ColumnType::DateTime},
                 {"Ok", "ok", "bool", ColumnType::Boolean}};
    r.ProgressType = 1;
    return r;
  }

  Result<MsTransportGetRowsResponse> GetRows(MsTransportGetRowsRequest req) override {
    Settings s = settings_of(req.ConnectFields, req.QueryFields);
    s.apply();
    if (!s.Fail.empty()) return fail(s.Fail);
    int64_t total = s.rows();
    MsTransportGetRowsResponse r;
    r.Total = total;
    bool desc = !req.OrderBy.empty() && req.SortOrder == kSortDesc;
    int64_t limit = req.Limit > 0 ? req.Limit : total;
    for (int64_t k = req.Offset; k < total && k < req.Offset + limit; ++k) {
      r.Rows.push_back(test_plugin::rich_row(desc ? total - 1 - k : k));
    }
    return r;
  }

  Status LoadData(MsTransportLoadDataRequest req) override {
    Settings s = settings_of(req.ConnectFields, req.QueryFields);
    s.apply();
    if (!s.Fail.empty()) return fail(s.Fail);
    int64_t total = s.rows();
    int64_t chunk = req.Limit > 0 ? req.Limit : 1000;
    auto queued = loads_.submit([this, req = std::move(req), total, chunk] {
      try {
        int64_t sent = 0;
        do {
          std::vector<DataItem> rows;
          int64_t end = std::min(total, sent + chunk);
          for (int64_t i = sent; i < end; ++i) rows.push_back(test_plugin::sample_row(i));
          sent = end;
          bool complete = sent >= total;
          auto stop = core_.PushData(tools::platform::Ctx().with_timeout(core_client::kPushAnswerTimeout), req.Token,
                                     complete, std::move(rows), total, sent, req);
          if (!stop) {
            stderr_log()(fmt::format("test-plugin LoadData PushData failed: {}", stop.error().what()));
            return;
          }
          if (*stop) return;
        } while (sent < total);
      } catch (const std::exception& e) {
        stderr_log()(fmt::format("test-plugin LoadData failed: {}", e.what()));
      }
    });
    if (!queued) return fail(queued.error().wrap("test-plugin LoadData"));
    return {};
  }

  // Ends the loads in progress (they stop at their next push) and joins their threads.
  void stop() { loads_.stop(tools::platform::Executor::StopMode::cancel); }

 private:
  // The loads' connection to the manager (declared before the loads, so it outlives them).
  core_client::CoreClient core_;
  // Loads run after LoadData has answered, a few at a time.
  tools::platform::Executor loads_{{.name = "load",
                                    .threads = 0,
                                    .max_threads = 16,
                                    .queue_capacity = 256,
                                    .overflow = tools::platform::Executor::Overflow::reject}};
};

}  // namespace

int main(int argc, char** argv) {
  auto handlers = std::make_shared<TestHandlers>();
  int status = service::RunPlugin(argc, argv, handlers);
  handlers->stop();
  return status;
}
