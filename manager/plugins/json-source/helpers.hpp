#pragma once
// The json layout, read as a stream (Boost.JSON's incremental parser with handlers of our own): one object
// whose keys columns, data_types, field_types and items are matched without regard to case (others, and
// their values, are read past); columns, data_types and field_types are lists of texts; items a list of
// records, each an object from a column name to any value. A missing key is an empty list.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/backend/service/value.hpp"
#include "common/backend/source-plugins/load.hpp"
#include "common/backend/source-plugins/upload_file.hpp"

namespace json_source {

using tools::platform::Result;
using tools::platform::Status;

inline constexpr const char* kInvalidFieldTypes = "invalid field types value";

struct Heading {
  std::vector<std::string> columns;
  std::vector<std::string> field_types;
};

// Reads the file through: the column names and field types (the records are read past, not kept).
Result<Heading> ReadHeading(source_plugins::UploadFile& file);

// Reads the file through, handing each record (its members as decoded: text, number as a 64-bit float,
// boolean, null, list or map) to `record`; a false answer ends the walk early (Result false).
Result<bool> ReadRecords(source_plugins::UploadFile& file, const std::function<bool(service::ValueMap& item)>& record);

// The columns of a heading: names (an empty one is its position plus one), paths = positions, types as
// written, base types by their words; field types beyond the columns are ignored, fewer fail
// kInvalidFieldTypes.
Result<std::vector<service::ColumnInfo>> Columns(const Heading& h);

// The load's reader: for each record one row with each load column's Path mapped to the record's member
// named exactly as the column, null where there is none.
class JsonReader : public source_plugins::Reader {
 public:
  JsonReader(source_plugins::UploadFile file, std::vector<service::ColumnInfo> columns, int64_t limit)
      : file_(std::move(file)), columns_(std::move(columns)), limit_(limit) {}
  void Read(source_plugins::ChunkQueue& chunks, source_plugins::ErrorQueue& errors, std::stop_token stop) override;

 private:
  source_plugins::UploadFile file_;
  std::vector<service::ColumnInfo> columns_;
  int64_t limit_;
};

}  // namespace json_source
