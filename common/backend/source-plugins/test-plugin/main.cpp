// A file plug-in for tests of the load frame through the manager: its load reads the upload in the task, so
// what happens to the file after LoadData answered decides how the load ends.
//   - the query field "mode" "throw": the reader hands one chunk of one row on and then throws;
//   - "wait-gone": the reader waits (at most 20 s) until the upload's path is gone, then fails to open it;
//   - otherwise: the upload's lines, one row each ({"0": line}).
// Columns: one, "line".

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/backend/source-plugins/fields.hpp"
#include "common/backend/source-plugins/file_source.hpp"

namespace source_plugins::test_plugin {
namespace {

class LinesReader : public Reader {
 public:
  LinesReader(std::string path, std::string mode, int64_t limit)
      : path_(std::move(path)), mode_(std::move(mode)), limit_(limit) {}
  void Read(ChunkQueue& chunks, ErrorQueue& errors, std::stop_token stop) override {
    ChunkCutter cut(chunks, errors, stop, 1);
    if (mode_ == "throw") {
      (void)cut.add({{"0", service::Value("first")}});
      throw std::runtime_error("the reader broke");
    }
    if (mode_ == "wait-gone") {
      for (int i = 0; i < 2000 && std::filesystem::exists(path_) && !stop.stop_requested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto file = OpenUpload(path_);
    if (!file) return cut.fail(file.error().what());
    ChunkCutter lines(chunks, errors, stop, limit_);
    std::string buf(4096, '\0'), line;
    for (;;) {
      auto n = file->read(buf.data(), buf.size());
      if (!n) return lines.fail(n.error().what());
      if (*n == 0) break;
      for (std::size_t i = 0; i < *n; ++i) {
        if (buf[i] != '\n') {
          line += buf[i];
          continue;
        }
        if (!lines.add({{"0", service::Value(std::move(line))}})) return;
        line.clear();
      }
    }
    lines.finish();
  }

 private:
  std::string path_, mode_;
  int64_t limit_;
};

class Handlers : public FileSource {
 public:
  Handlers() : FileSource(FileSourceInfo("lines", "1.0.0")) {}
  Status Check(UploadFile) override { return {}; }
  Result<std::vector<service::ColumnInfo>> Columns(UploadFile) override {
    return std::vector<service::ColumnInfo>{{"line", "0", "string", {}}};
  }
  Result<std::shared_ptr<Reader>> Prepare(UploadFile, const service::MsTransportLoadDataRequest& req) override {
    return std::shared_ptr<Reader>(std::make_shared<LinesReader>(FieldValue(req.QueryFields, "file"),
                                                                 FieldValue(req.QueryFields, "mode"), req.Limit));
  }
};

}  // namespace
}  // namespace source_plugins::test_plugin

int main(int argc, char** argv) {
  return source_plugins::RunFileSource(argc, argv, std::make_shared<source_plugins::test_plugin::Handlers>());
}
