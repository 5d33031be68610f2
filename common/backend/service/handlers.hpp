#pragma once
// The two handler interfaces of the plug-in RPC: MsHandlers (served by every plug-in under its own name)
// and CoreHandlers (served by the manager under "CORE").
//
// A plug-in overrides the operations it offers. An operation left out throws NotImplemented, which the
// server's guard turns into the error "panic recovery" (the plug-in keeps serving). Operations are
// called concurrently, from any number of threads.

#include <stdexcept>
#include <string>
#include <vector>

#include "common/backend/service/records.hpp"
#include "common/backend/service/row_batch.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace service {

// Thrown by an operation that a plug-in leaves out.
class NotImplemented : public std::logic_error {
 public:
  explicit NotImplemented(const std::string& op) : std::logic_error("method " + op + " not implemented") {}
};

class MsHandlers {
 public:
  virtual ~MsHandlers() = default;

  virtual tools::platform::Status CheckConnection(MsTransportConnectRequest) {
    throw NotImplemented("CheckConnection");
  }
  virtual tools::platform::Result<MsTransportDatasetListResponse> DatasetList(MsTransportDatasetListRequest) {
    throw NotImplemented("DatasetList");
  }
  virtual tools::platform::Result<MsTransportGetColumnsResponse> GetColumns(MsTransportGetColumnsRequest) {
    throw NotImplemented("GetColumns");
  }
  virtual tools::platform::Result<MsTransportGetDSNResponse> GetDSN(MsTransportGetDSNRequest) {
    throw NotImplemented("GetDSN");
  }
  virtual tools::platform::Result<MsTransportGetRowsResponse> GetRows(MsTransportGetRowsRequest) {
    throw NotImplemented("GetRows");
  }
  virtual MsTransportInfoResponse Info() { throw NotImplemented("Info"); }
  // Starts a load and returns at once; the rows follow as pushes.
  virtual tools::platform::Status LoadData(MsTransportLoadDataRequest) { throw NotImplemented("LoadData"); }
  virtual tools::platform::Result<std::vector<DataItem>> PreviewData(MsTransportPreviewDataRequest) {
    throw NotImplemented("PreviewData");
  }
  virtual tools::platform::Status SendMessage(MsTransportPusherRequest) { throw NotImplemented("SendMessage"); }
};

class CoreHandlers {
 public:
  virtual ~CoreHandlers() = default;
  // Answers the stop flag of the pushed chunk's load.
  virtual tools::platform::Result<bool> PushData(CoreTransportPushDataRequest request) = 0;
};

// A push receiver that takes the chunks' rows in batch form: the push server decodes them so and calls
// PushRows; a chunk handed over in map form (PushData) is converted.
class CoreBatchHandlers : public CoreHandlers {
 public:
  virtual tools::platform::Result<bool> PushRows(PushChunk chunk) = 0;
  tools::platform::Result<bool> PushData(CoreTransportPushDataRequest request) override {
    return PushRows(PushChunk::from_request(request));
  }
};

}  // namespace service
