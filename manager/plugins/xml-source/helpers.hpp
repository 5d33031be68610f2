#pragma once
// The xml layout, read as a stream (common/backend/source-plugins/xml_stream.hpp): a root element of any name
// holding `columns` (one `item` per column name), `data_types` (read past), `field_types` (one `item` per
// column) and `items` (one `item` per record, its values as `field` elements in column order). Local names
// match exactly (a namespace prefix does not count); other elements and all attributes are ignored; an
// element's text is its own character data. A document type declaration (and with it any entity
// declaration) is refused.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/backend/source-plugins/load.hpp"
#include "common/backend/source-plugins/upload_file.hpp"

namespace xml_source {

using tools::platform::Result;
using tools::platform::Status;

inline constexpr const char* kInvalidFieldTypes = "invalid field types value";

struct Heading {
  std::vector<std::string> columns;
  std::vector<std::string> field_types;
};

// Reads the file through: the column names and field types (the records are counted, not kept).
Result<Heading> ReadHeading(source_plugins::UploadFile& file);

// Reads the file through, handing each record's field texts to `record`; a false answer ends the walk
// (Result true) early. A file that is no well-formed xml fails with the parser's message and line.
Result<bool> ReadRecords(source_plugins::UploadFile& file,
                         const std::function<bool(std::vector<std::string>& fields)>& record);

// The columns of a heading: names (an empty one is its position plus one), paths = positions, types as
// written, base types by their words; fails with kInvalidFieldTypes when the two lists differ in length.
Result<std::vector<service::ColumnInfo>> Columns(const Heading& h);

// The load's reader: for each record one row with each load column's Path (a position) mapped to the
// record's field at that position, null where the record has none.
class XmlReader : public source_plugins::Reader {
 public:
  XmlReader(source_plugins::UploadFile file, std::vector<std::pair<std::string, std::size_t>> columns, int64_t limit)
      : file_(std::move(file)), columns_(std::move(columns)), limit_(limit) {}
  void Read(source_plugins::ChunkQueue& chunks, source_plugins::ErrorQueue& errors, std::stop_token stop) override;

 private:
  source_plugins::UploadFile file_;
  std::vector<std::pair<std::string, std::size_t>> columns_;  // path, position
  int64_t limit_;
};

// The positions of the load columns (their paths as decimal integers); fails on a path that is not one.
Result<std::vector<std::pair<std::string, std::size_t>>> LoadPositions(const std::vector<service::ColumnInfo>& cols);

}  // namespace xml_source
