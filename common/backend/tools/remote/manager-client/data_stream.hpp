#pragma once
// The manager's data answer ({"<entry key>": {"rows": [...], "total": n, "columns": [...], "dataset": {...}}})
// decoded block by block into a DatasetDataSink: a row is decoded alone and handed on at its end, the
// columns list at its end; "total", "dataset" and unknown members are read past.
//
//   DatasetDataParser p(sink);
//   KV_CHECK(p.write(block));   // as the blocks arrive
//   KV_CHECK(p.finish());       // the answer's end: a cut answer fails here

#include <memory>
#include <string_view>

#include "common/backend/tools/remote/manager-client/client.hpp"

namespace tools::remote::manager_client {

class DatasetDataParser {
 public:
  explicit DatasetDataParser(DatasetDataSink& sink);
  ~DatasetDataParser();
  DatasetDataParser(const DatasetDataParser&) = delete;
  DatasetDataParser& operator=(const DatasetDataParser&) = delete;

  // A sink's error comes back as it is; a body that is not such an answer is "json: ..." with the byte.
  Status write(std::string_view block);
  Status finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::remote::manager_client
