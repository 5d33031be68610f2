// xls-source: turns the first sheet of an uploaded spreadsheet into a dataset.

#include "common/backend/source-plugins/fields.hpp"
#include "common/backend/source-plugins/file_source.hpp"
#include "manager/plugins/xls-source/reader.hpp"

namespace xls_source {
namespace {

// The file source's operations keep the path for the kind's last resort, its extension.
class Handlers : public source_plugins::FileSource {
 public:
  Handlers() : FileSource(source_plugins::FileSourceInfo("xls", "1.0.2")) {}

  Status CheckConnection(service::MsTransportConnectRequest r) override {
    path_of_call() = source_plugins::FieldValue(r.ConnectFields, "file");
    return FileSource::CheckConnection(std::move(r));
  }
  Result<service::MsTransportGetColumnsResponse> GetColumns(service::MsTransportGetColumnsRequest r) override {
    path_of_call() = source_plugins::FieldValue(r.QueryFields, "file");
    return FileSource::GetColumns(std::move(r));
  }
  Status LoadData(service::MsTransportLoadDataRequest r) override {
    path_of_call() = source_plugins::FieldValue(r.QueryFields, "file");
    return FileSource::LoadData(std::move(r));
  }

  Status Check(source_plugins::UploadFile file) override {
    auto cols = xls_source::Columns(std::move(file), path_of_call());
    if (!cols) return tools::platform::fail(cols.error());
    return {};
  }
  Result<std::vector<service::ColumnInfo>> Columns(source_plugins::UploadFile file) override {
    return xls_source::Columns(std::move(file), path_of_call());
  }
  Result<std::shared_ptr<source_plugins::Reader>> Prepare(source_plugins::UploadFile file,
                                                          const service::MsTransportLoadDataRequest& req) override {
    return PrepareLoad(std::move(file), path_of_call(), req);
  }

 private:
  // Calls run at once on the server's threads; each call's path is its thread's.
  static std::string& path_of_call() {
    thread_local std::string path;
    return path;
  }
};

}  // namespace
}  // namespace xls_source

int main(int argc, char** argv) {
  return source_plugins::RunFileSource(argc, argv, std::make_shared<xls_source::Handlers>());
}
