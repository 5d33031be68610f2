// xml-source: turns an uploaded file of the xml layout into a dataset.

#include "common/backend/source-plugins/fields.hpp"
#include "common/backend/source-plugins/file_source.hpp"
#include "manager/plugins/xml-source/helpers.hpp"

namespace xml_source {
namespace {

class Handlers : public source_plugins::FileSource {
 public:
  Handlers() : FileSource(source_plugins::FileSourceInfo("xml", "1.0.1")) {}

  // Succeeds once the heading is read; whether the two lists agree in length is settled in
  // Columns, not here.
  Status Check(source_plugins::UploadFile file) override {
    auto h = ReadHeading(file);
    if (!h) return tools::platform::fail(h.error());
    return {};
  }
  Result<std::vector<service::ColumnInfo>> Columns(source_plugins::UploadFile file) override {
    auto h = ReadHeading(file);
    if (!h) return tools::platform::fail(h.error());
    // The namespace is written out because the member function of this name hides the free one.
    return xml_source::Columns(*h);
  }
  // The paths are turned into positions before a reader exists, so a bad one fails the call
  // itself. The file is moved into the reader, which takes the records from it later, in Read.
  Result<std::shared_ptr<source_plugins::Reader>> Prepare(source_plugins::UploadFile file,
                                                          const service::MsTransportLoadDataRequest& req) override {
    auto positions = LoadPositions(req.Columns);
    if (!positions) return tools::platform::fail(positions.error());
    return std::shared_ptr<source_plugins::Reader>(
        std::make_shared<XmlReader>(std::move(file), std::move(*positions), req.Limit));
  }
};

}  // namespace
}  // namespace xml_source

int main(int argc, char** argv) {
  return source_plugins::RunFileSource(argc, argv, std::make_shared<xml_source::Handlers>());
}
