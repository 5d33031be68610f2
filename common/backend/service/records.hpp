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
  template <class V>
  void visit(V& v) {
    v("Region", Region);
    v("Value", Value);
  }
  bool operator==(const LabelLanguage&) const = default;
};

struct FieldValidation {
  std::string Type;
  std::string Value;
  template <class V>
  void visit(V& v) {
    v("Type", Type);
    v("Value", Value);
  }
  bool operator==(const FieldValidation&) const = default;
};

struct StringFormatParameter {
  std::string Name;
  std::string Output;
  template <class V>
  void visit(V& v) {
    v("Name", Name);
    v("Output", Output);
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
  template <class V>
  void visit(V& v) {
    v("Labels", Labels);
    v("Placeholder", Placeholder);
    v("Help", Help);
    v("StringFormatParameters", StringFormatParameters);
    v("Type", Type);
    v("Name", Name);
    v("Value", Value);
    v("MultiValue", MultiValue);
    v("Validation", Validation);
    v("KeepSecure", KeepSecure);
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
  template <class V>
  void visit(V& v) {
    v("SysName", SysName);
    v("Name", Name);
    v("Version", Version);
    v("Type", Type);
    v("Handlers", Handlers);
    v("ConnectView", ConnectView);
    v("ConnectFields", ConnectFields);
    v("QueryView", QueryView);
    v("QueryFields", QueryFields);
  }
  bool operator==(const MsTransportInfoResponse&) const = default;
};

// One entered value of a form.
struct FieldValue {
  std::string Name;
  std::string Value;
  std::vector<std::string> MultiValue;
  template <class V>
  void visit(V& v) {
    v("Name", Name);
    v("Value", Value);
    v("MultiValue", MultiValue);
  }
  bool operator==(const FieldValue&) const = default;
};

// One entry of a source's catalogue.
struct ResultDatasetList {
  std::string Id;
  std::string Name;
  std::optional<bool> Next;
  template <class V>
  void visit(V& v) {
    v("Id", Id);
    v("Name", Name);
    v("Next", Next);
  }
  bool operator==(const ResultDatasetList&) const = default;
};

// One source column.
struct ColumnInfo {
  std::string Name;
  std::string Path;
  std::string Type;
  cache_connector::common::ColumnType BaseType = cache_connector::common::ColumnType::Text;
  template <class V>
  void visit(V& v) {
    v("Name", Name);
    v("Path", Path);
    v("Type", Type);
    v("BaseType", BaseType);
  }
  bool operator==(const ColumnInfo&) const = default;
};

struct MsTransportConnectRequest {
  std::vector<FieldValue> ConnectFields;
  template <class V>
  void visit(V& v) {
    v("ConnectFields", ConnectFields);
  }
  bool operator==(const MsTransportConnectRequest&) const = default;
};

struct MsTransportGetDSNRequest {
  std::vector<FieldValue> ConnectFields;
  template <class V>
  void visit(V& v) {
    v("ConnectFields", ConnectFields);
  }
  bool operator==(const MsTransportGetDSNRequest&) const = default;
};

struct MsTransportGetDSNResponse {
  std::string DSN;
  template <class V>
  void visit(V& v) {
    v("DSN", DSN);
  }
  bool operator==(const MsTransportGetDSNResponse&) const = default;
};

struct MsTransportGetColumnsRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<FieldValue> QueryFields;
  template <class V>
  void visit(V& v) {
    v("ConnectFields", ConnectFields);
    v("QueryFields", QueryFields);
  }
  bool operator==(const MsTransportGetColumnsRequest&) const = default;
};

struct MsTransportGetColumnsResponse {
  std::vector<ColumnInfo> Columns;
  std::optional<service::ProgressType> ProgressType;
  template <class V>
  void visit(V& v) {
    v("Columns", Columns);
    v("ProgressType", ProgressType);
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
  template <class V>
  void visit(V& v) {
    v("ConnectFields", ConnectFields);
    v("QueryFields", QueryFields);
    v("Limit", Limit);
    v("Offset", Offset);
    v("OrderBy", OrderBy);
    v("SortOrder", SortOrder);
  }
  bool operator==(const MsTransportGetRowsRequest&) const = default;
};

struct MsTransportGetRowsResponse {
  std::vector<DataItem> Rows;
  int64_t Total = 0;
  template <class V>
  void visit(V& v) {
    v("Rows", Rows);
    v("Total", Total);
  }
  bool operator==(const MsTransportGetRowsResponse&) const = default;
};

struct MsTransportDatasetListRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<FieldValue> QueryFields;
  template <class V>
  void visit(V& v) {
    v("ConnectFields", ConnectFields);
    v("QueryFields", QueryFields);
  }
  bool operator==(const MsTransportDatasetListRequest&) const = default;
};

struct MsTransportDatasetListResponse {
  std::vector<ResultDatasetList> Rows;
  int64_t Total = 0;
  template <class V>
  void visit(V& v) {
    v("Rows", Rows);
    v("Total", Total);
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
  template <class V>
  void visit(V& v) {
    v("ConnectFields", ConnectFields);
    v("QueryFields", QueryFields);
    v("Columns", Columns);
    v("Network", Network);
    v("Address", Address);
    v("ServiceName", ServiceName);
    v("Token", Token);
    v("Limit", Limit);
  }
  bool operator==(const MsTransportLoadDataRequest&) const = default;
};

struct MsTransportPreviewDataRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<FieldValue> QueryFields;
  std::vector<ColumnInfo> Columns;
  int64_t Limit = 0;
  template <class V>
  void visit(V& v) {
    v("ConnectFields", ConnectFields);
    v("QueryFields", QueryFields);
    v("Columns", Columns);
    v("Limit", Limit);
  }
  bool operator==(const MsTransportPreviewDataRequest&) const = default;
};

struct MsTransportPusherRequest {
  std::vector<FieldValue> ConnectFields;
  std::vector<FieldValue> QueryFields;
  template <class V>
  void visit(V& v) {
    v("ConnectFields", ConnectFields);
    v("QueryFields", QueryFields);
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
  template <class V>
  void visit(V& v) {
    v("Token", Token);
    v("Complete", Complete);
    v("Rows", Rows);
    v("ProgressTotal", ProgressTotal);
    v("ProgressCurrent", ProgressCurrent);
    v("Error", Error);
  }
  bool operator==(const CoreTransportPushDataRequest&) const = default;
};

struct CoreTransportPushDataResponse {
  bool Stop = false;  // send no further chunk of this load
  template <class V>
  void visit(V& v) {
    v("Stop", Stop);
  }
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
