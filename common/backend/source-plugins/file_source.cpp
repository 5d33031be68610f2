/*
 * Each handler first opens the upload named by the request's field "file", answers with the open's
 * error when that fails, and otherwise moves the open file into the source's own virtual method.
 * Checking and listing columns finish within the call. A load goes on after it, on the runner the
 * object owns, so the source has to outlive its loads.
 */
#include "common/backend/source-plugins/file_source.hpp"

#include "common/backend/service/ms_server.hpp"
#include "common/backend/source-plugins/base_type.hpp"
#include "common/backend/source-plugins/fields.hpp"

namespace source_plugins {

Status FileSource::CheckConnection(service::MsTransportConnectRequest r) {
  auto f = OpenUpload(FieldValue(r.ConnectFields, "file"));
  if (!f) return tools::platform::fail(f.error());
  return Check(std::move(*f));
}

Result<service::MsTransportGetColumnsResponse> FileSource::GetColumns(service::MsTransportGetColumnsRequest r) {
  auto f = OpenUpload(FieldValue(r.QueryFields, "file"));
  if (!f) return tools::platform::fail(f.error());
  auto cols = Columns(std::move(*f));
  if (!cols) return tools::platform::fail(cols.error());
  service::MsTransportGetColumnsResponse out;
  out.Columns = std::move(*cols);
  return out;
}

Status FileSource::LoadData(service::MsTransportLoadDataRequest r) {
  auto f = OpenUpload(FieldValue(r.QueryFields, "file"));
  if (!f) return tools::platform::fail(f.error());
  // Prepare reads the request before it is moved into the runner below, and r ends with this call,
  // so a reader copies what it needs from it.
  auto reader = Prepare(std::move(*f), r);
  if (!reader) return tools::platform::fail(reader.error());
  return runner_.Start(std::move(*reader), std::move(r));
}

int RunFileSource(int argc, char** argv, std::shared_ptr<FileSource> source) {
  // A source plug-in started without a command shows the help, and ends as for any command but run.
  if (argc <= 1) {
    (void)service::RunPlugin(argc, argv, source);
    return 1;
  }
  int status = service::RunPlugin(argc, argv, source);
  source->runner().stop();
  return status;
}

std::vector<service::ColumnInfo> PositionalColumns(const std::vector<std::string>& names,
                                                   const std::vector<std::string>& types) {
  std::vector<service::ColumnInfo> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    service::ColumnInfo c;
    c.Name = names[i].empty() ? UnnamedColumn(i) : names[i];
    c.Path = std::to_string(i);
    c.Type = types[i];
    c.BaseType = BaseTypeOfFieldType(c.Type);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace source_plugins
