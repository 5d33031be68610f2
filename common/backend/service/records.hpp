#pragma once
// The records that cross the plug-in RPC between the manager and the plug-ins, and the method names on the
// wire. Field names are the wire keys (codec.hpp); records that also reach the web client have JSON forms
// with snake_case keys in records_json.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/cache-connector/common/column_type.hpp"
#include "common/backend/service/value.hpp"

namespace service {

// Kind of source: 0 database and service plug-ins, 1 issue trackers / boards / public datasets (with 0),
// 2 file plug-ins.
using PluginType = int64_t;
// Capabilities: 0 = offers a connection check.
using PluginHandler = int64_t;
using PluginConnectView = int64_t;
using PluginQueryView = int64_t;
// How the client shows a load's progress (passed through).
using ProgressType = uint8_t;
// 1 ascending, 2 descending.
using SortOrder = uint8_t;
inline constexpr SortOrder kSortAsc = 1;
inline constexpr SortOrder kSortDesc = 2;

struct LabelLanguage {
  std::string Region;
  std::string Value;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("Region", s.Region);
    f("Value", s.Value);
  }
  bool operator==(const LabelLanguage&) const = default;
};

struct FieldValidation {
  std::string Type;
  std::string Value;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("Type", s.Type);
    f("Value", s.Value);
  }
  bool operator==(const FieldValidation&) const = default;
};

struct StringFormatParameter {
  std::string Name;
  std::string Output;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("Name", s.Name);
    f("Output", s.Output);
  }
  bool operator==(const StringFormatParameter&) const = default;
};

// One input of a connection or query form.
struct FieldInfo {
  std::vector<LabelLanguage> Labels;
  std::vector<LabelLanguage> Placeholder;
  std::vector<LabelLanguage> Help;
  std::vector<StringFormatParameter> StringFormatParameters;
  std::string Type;  // "string", "password", "text", "textarea", "stringFormat"
  std::string Name;
  std::string Value;
  std::vector<std::string> MultiValue;
  std::vector<FieldValidation> Validation;
  bool KeepSecure = false;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("Labels", s.Labels);
    f("Placeholder", s.Placeholder);
    f("Help", s.Help);
    f("StringFormatParameters", s.StringFormatParameters);
    f("Type", s.Type);
    f("Name", s.Name);
    f("Value", s.Value);
    f("MultiValue", s.MultiValue);
    f("Validation", s.Validation);
    f("KeepSecure", s.KeepSecure);
  }
  bool operator==(const FieldInfo&) const = default;
};

// A plug-in's description of itself.
struct MsTransportInfoResponse {
  std::optional<std::string> SysName;  // filled in by the manager
  std::vector<LabelLanguage> Name;
  std::string Version;
  std::vector<PluginType> Type;
  std::vector<PluginHandler> Handlers;
  PluginConnectView ConnectView = 0;
  std::vector<FieldInfo> ConnectFields;
  PluginQueryView QueryView = 0;
  std::vector<FieldInfo> QueryFields;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("SysName", s.SysName);
    f("Name", s.Name);
    f("Version", s.Version);
    f("Type", s.Type);
    f("Handlers", s.Handlers);
    f("ConnectView", s.ConnectView);
    f("ConnectFields", s.ConnectFields);
    f("QueryView", s.QueryView);
    f("QueryFields", s.QueryFields);
  }
  bool operator==(const MsTransportInfoResponse&) const = default;
};

// One entered value of a form.
struct FieldValue {
  std::string Name;
  std::string Value;
  std::vector<std::string> MultiValue;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("Name", s.Name);
    f("Value", s.Value);
    f("MultiValue", s.MultiValue);
  }
  bool operator==(const FieldValue&) const = default;
};

// One entry of a source's catalogue.
struct ResultDatasetList {
  std::string Id;
  std::string Name;
  std::optional<bool> Next;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("Id", s.Id);
    f("Name", s.Name);
    f("Next", s.Next);
  }
  bool operator==(const ResultDatasetList&) const = default;
};

// One source column.
struct ColumnInfo {
  std::string Name;
  std::string Path;
  std::string Type;
  cache_connector::common::ColumnType BaseType = cache_connector::common::ColumnType::Text;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("Name", s.Name);
    f("Path", s.Path);
    f("Type", s.Type);
    f("BaseType", s.BaseType);
  }
  bool operator==(const ColumnInfo&) const = default;
};

struct MsTransportConnectRequest {
  std::vector<FieldValue> ConnectFields;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) { f("ConnectFields", s.ConnectFields); }
  bool operator==(const MsTransportConnectRequest&) const = default;
};

struct MsTransportGetDSNRequest {
  std::vector<FieldValue> ConnectFields;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) { f("ConnectFields", s.ConnectFields); }
  bool operator==(const MsTransportGetDSNRequest&) const = default;
};

struct MsTransportGetDSNResponse {
  std::string DSN;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) { f("DSN", s.DSN); }
  bool operator==(const MsTransportGetDSNResponse&) const = default;
};

struct MsTransportGetColumnsRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<FieldValue> QueryFields;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("ConnectFields", s.ConnectFields);
    f("QueryFields", s.QueryFields);
  }
  bool operator==(const MsTransportGetColumnsRequest&) const = default;
};

struct MsTransportGetColumnsResponse {
  std::vector<ColumnInfo> Columns;
  std::optional<service::ProgressType> ProgressType;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("Columns", s.Columns);
    f("ProgressType", s.ProgressType);
  }
  bool operator==(const MsTransportGetColumnsResponse&) const = default;
};

struct MsTransportGetRowsRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<FieldValue> QueryFields;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string OrderBy;  // empty: no sorting
  service::SortOrder SortOrder = 0;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("ConnectFields", s.ConnectFields);
    f("QueryFields", s.QueryFields);
    f("Limit", s.Limit);
    f("Offset", s.Offset);
    f("OrderBy", s.OrderBy);
    f("SortOrder", s.SortOrder);
  }
  bool operator==(const MsTransportGetRowsRequest&) const = default;
};

struct MsTransportGetRowsResponse {
  std::vector<DataItem> Rows;
  int64_t Total = 0;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("Rows", s.Rows);
    f("Total", s.Total);
  }
  bool operator==(const MsTransportGetRowsResponse&) const = default;
};

struct MsTransportDatasetListRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<FieldValue> QueryFields;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("ConnectFields", s.ConnectFields);
    f("QueryFields", s.QueryFields);
  }
  bool operator==(const MsTransportDatasetListRequest&) const = default;
};

struct MsTransportDatasetListResponse {
  std::vector<ResultDatasetList> Rows;
  int64_t Total = 0;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("Rows", s.Rows);
    f("Total", s.Total);
  }
  bool operator==(const MsTransportDatasetListResponse&) const = default;
};

struct MsTransportLoadDataRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<FieldValue> QueryFields;
  std::vector<ColumnInfo> Columns;
  std::string Network;      // of the manager's push server: "unix" or "tcp"
  std::string Address;      // its address
  std::string ServiceName;  // "CORE"
  std::string Token;        // carried by every push of this load
  int64_t Limit = 0;        // rows per pushed chunk
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("ConnectFields", s.ConnectFields);
    f("QueryFields", s.QueryFields);
    f("Columns", s.Columns);
    f("Network", s.Network);
    f("Address", s.Address);
    f("ServiceName", s.ServiceName);
    f("Token", s.Token);
    f("Limit", s.Limit);
  }
  bool operator==(const MsTransportLoadDataRequest&) const = default;
};

struct MsTransportPreviewDataRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<FieldValue> QueryFields;
  std::vector<ColumnInfo> Columns;
  int64_t Limit = 0;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("ConnectFields", s.ConnectFields);
    f("QueryFields", s.QueryFields);
    f("Columns", s.Columns);
    f("Limit", s.Limit);
  }
  bool operator==(const MsTransportPreviewDataRequest&) const = default;
};

struct MsTransportPusherRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<FieldValue> QueryFields;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("ConnectFields", s.ConnectFields);
    f("QueryFields", s.QueryFields);
  }
  bool operator==(const MsTransportPusherRequest&) const = default;
};

// One pushed chunk of a load.
struct CoreTransportPushDataRequest {
  std::string Token;
  bool Complete = false;  // the load's last chunk
  std::vector<DataItem> Rows;
  std::optional<int64_t> ProgressTotal;
  std::optional<int64_t> ProgressCurrent;
  // Set on the chunk that ends a load the plug-in could not finish: the load has failed.
  std::optional<std::string> Error;
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) {
    f("Token", s.Token);
    f("Complete", s.Complete);
    f("Rows", s.Rows);
    f("ProgressTotal", s.ProgressTotal);
    f("ProgressCurrent", s.ProgressCurrent);
    f("Error", s.Error);
  }
  bool operator==(const CoreTransportPushDataRequest&) const = default;
};

struct CoreTransportPushDataResponse {
  bool Stop = false;  // send no further chunk of this load
  template <class Self, class F>
  static void kv_fields(Self& s, F&& f) { f("Stop", s.Stop); }
  bool operator==(const CoreTransportPushDataResponse&) const = default;
};

// Method names on the wire: "<service>.<method>".
namespace method {
inline constexpr const char* kCheckConnection = "CheckConnection";
inline constexpr const char* kDatasetList = "DatasetList";
inline constexpr const char* kGetColumns = "GetColumns";
inline constexpr const char* kGetDSN = "GetDSN";
inline constexpr const char* kGetRows = "GetRows";
inline constexpr const char* kInfo = "Info";
inline constexpr const char* kLoadData = "LoadData";
inline constexpr const char* kPreviewData = "PreviewData";
inline constexpr const char* kSendMessage = "SendMessage";
inline constexpr const char* kPushData = "PushData";
}  // namespace method

// The manager's push service.
inline constexpr const char* kCoreServiceName = "CORE";

// "%v.%v"
std::string method_name(std::string_view service, std::string_view method);

}  // namespace service
