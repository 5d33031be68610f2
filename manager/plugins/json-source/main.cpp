// json-source: turns an uploaded file of the json layout into a dataset.

#include "common/backend/source-plugins/fields.hpp"
#include "common/backend/source-plugins/file_source.hpp"
#include "manager/plugins/json-source/helpers.hpp"

namespace json_source {
namespace {

class Handlers : public source_plugins::FileSource {
 public:
  Handlers() : FileSource(source_plugins::FileSourceInfo("json", "1.0.2")) {}

  // Reads the whole file, so json that breaks after the lists is noticed here too. Whether there
  // are enough field types is decided in Columns, not here.
  Status Check(source_plugins::UploadFile file) override {
    auto h = ReadHeading(file);
    if (!h) return tools::platform::fail(h.error());
    return {};
  }
  Result<std::vector<service::ColumnInfo>> Columns(source_plugins::UploadFile file) override {
    auto h = ReadHeading(file);
    if (!h) return tools::platform::fail(h.error());
    // The namespace must be written out: inside the class, the member of the same name hides the
    // free function.
    return json_source::Columns(*h);
  }
  Result<std::shared_ptr<source_plugins::Reader>> Prepare(source_plugins::UploadFile file,
                                                          const service::MsTransportLoadDataRequest& req) override {
    // No record is read yet. The reader takes over the file and follows the request's columns and
    // limit, not the file's own heading.
    return std::shared_ptr<source_plugins::Reader>(
        std::make_shared<JsonReader>(std::move(file), req.Columns, req.Limit));
  }
};

}  // namespace
}  // namespace json_source

int main(int argc, char** argv) {
  return source_plugins::RunFileSource(argc, argv, std::make_shared<json_source::Handlers>());
}
