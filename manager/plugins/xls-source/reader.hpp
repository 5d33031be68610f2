#pragma once
// The spreadsheet source: the file's kind picked by its signature (an OLE2 compound file is a legacy
// workbook, a ZIP package an XML one; by the extension "xls" only when it has neither), its first sheet's
// columns typed by DetectType, and the load's readers.

#include <memory>
#include <string>
#include <vector>

#include "common/backend/service/records.hpp"
#include "common/backend/source-plugins/load.hpp"
#include "common/backend/source-plugins/upload_file.hpp"

namespace xls_source {

using tools::platform::Result;
using tools::platform::Status;

enum class Kind { legacy, xlsx };

// By the first bytes, else by the path's extension (exactly "xls", case counts).
Result<Kind> PickKind(const source_plugins::UploadFile& file, const std::string& path);

// The first sheet's columns: path = position, type from DetectType, base type from the type.
Result<std::vector<service::ColumnInfo>> Columns(source_plugins::UploadFile file, const std::string& path);

// Opens the workbook and its first sheet for the load (failures are the call's), answering the reader.
Result<std::shared_ptr<source_plugins::Reader>> PrepareLoad(source_plugins::UploadFile file, const std::string& path,
                                                            const service::MsTransportLoadDataRequest& req);

}  // namespace xls_source
