// kaggle-source: the CSV files of the dataset service's public datasets as datasets.

#include <memory>

#include "common/backend/source-plugins/fields.hpp"
#include "common/backend/source-plugins/web.hpp"
#include "manager/plugins/kaggle-source/handlers.hpp"

namespace kaggle_source {
namespace {

using source_plugins::FieldValue;
using tools::platform::fail;

// The lines after the header, each a row of texts under "0", "1", ...; progress: the bytes taken from the
// text against its total. A text that cannot be read further ends the load with the Error chunk.
class LineReader : public source_plugins::Reader {
 public:
  // Takes over lines whose header() has already succeeded; limit is the number of rows after which
  // a chunk is cut.
  LineReader(std::unique_ptr<CsvLines> lines, int64_t limit) : lines_(std::move(lines)), limit_(limit) {}
  void Read(source_plugins::ChunkQueue& chunks, source_plugins::ErrorQueue& errors, std::stop_token stop) override {
    source_plugins::ChunkCutter cut(chunks, errors, stop, limit_);
    std::vector<std::string> keys;
    // The key texts are kept between rows and extended only when a row is wider than all before
    // it, so a row with more fields than the header still gets a key for each of them.
    auto done = lines_->read([&](std::vector<std::string>& fields) {
      while (keys.size() < fields.size()) keys.push_back(std::to_string(keys.size()));
      service::DataItem row;
      for (std::size_t i = 0; i < fields.size(); ++i) row.emplace_hint(row.end(), keys[i], std::move(fields[i]));
      // Set before the row is added, so that the counts are in place if this row completes a
      // chunk.
      cut.progress(lines_->total(), lines_->taken());
      // The answer of add() becomes the sink's: false makes read() stop early and return false.
      return cut.add(std::move(row));
    });
    // Brings the counts up to the end of the text. With a header and no rows the lambda never ran,
    // so this is the only progress reported; it has to come before the reset, which leaves lines_
    // null.
    cut.progress(lines_->total(), lines_->taken());
    lines_.reset();  // the stream ends and a stored archive goes before the load's last chunk
    if (!done) return cut.fail("Read line:" + done.error().what());
    // An error ends the load with its text and true ends it as complete. False means that the sink
    // stopped the reading, and then neither ending is sent.
    if (*done) cut.finish();
  }

 private:
  std::unique_ptr<CsvLines> lines_;
  int64_t limit_;
};

class Handlers : public service::MsHandlers {
 public:
  // The download folder gets a new UUID below the configured one, so plugin processes that share
  // the configured folder do not mix their stored archives.
  Handlers()
      : web_(source_plugins::WebBounds::from_environment()),
        runner_({.name = "kaggle-load"}),
        api_(web_, source_plugins::ServiceAddress(kApiEnv, kPublicApi),
             source_plugins::ServiceAddress(kDownloadsEnv, kDefaultDownloads) + "/" + NewUuid(), runner_) {}

  source_plugins::LoadRunner& runner() { return runner_; }

  service::MsTransportInfoResponse Info() override {
    service::MsTransportInfoResponse r;
    r.Name = {{"ru", "kaggle.com"}};
    r.Version = "1.0.1";
    r.Type = {0, 1};
    r.Handlers = {0};
    r.ConnectView = 0;
    r.QueryView = 3;
    // The names "user" and "token" are the ones credentials() looks up, so a change here has to be
    // made there too.
    r.ConnectFields = {source_plugins::FormField("user", "string", "Пользователь", "User"),
                       source_plugins::FormField("token", "string", "Токен", "Token", true, true)};
    return r;
  }

  Status CheckConnection(service::MsTransportConnectRequest r) override {
    auto c = credentials(r.ConnectFields);
    if (c.user.empty() || c.token.empty()) return fail("Invalidate params");
    // Asks for the catalogue without a search text and drops the rows: only whether the service
    // accepts the credentials counts.
    auto list = api_.catalogue(c, "");
    if (!list) return fail(list.error());
    return {};
  }

  Result<service::MsTransportDatasetListResponse> DatasetList(service::MsTransportDatasetListRequest r) override {
    auto c = credentials(r.ConnectFields);
    if (c.user.empty() || c.token.empty()) return fail("Invalidate params");
    const std::string id = FieldValue(r.QueryFields, "id");
    service::MsTransportDatasetListResponse out;
    out.Total = 0;
    if (!id.empty()) {
      auto files = api_.files(c, id);
      if (!files) return fail(files.error());
      // The ref is appended to the dataset's id, as "owner/data" and "sub/part.csv" give
      // "owner/data/sub/part.csv", because GetColumns splits the id at that same place.
      for (auto& f : *files)
        if (f.fileType == ".csv") out.Rows.push_back({id + "/" + f.ref, std::move(f.name), std::nullopt});
      return out;
    }
    auto list = api_.catalogue(c, FieldValue(r.QueryFields, "search"));
    if (!list) return fail(list.error());
    for (auto& d : *list) {
      std::string ref = std::move(d.ref);
      if (auto at = ref.find("datasets/"); at != std::string::npos) ref.erase(at, 9);
      out.Rows.push_back({std::move(ref), std::move(d.title), true});
    }
    return out;
  }

  Result<service::MsTransportGetColumnsResponse> GetColumns(service::MsTransportGetColumnsRequest r) override {
    auto c = credentials(r.ConnectFields);
    const std::string id = FieldValue(r.QueryFields, "id");
    // The first two "/"-parts name the dataset, the rest the file (which may hold "/" itself).
    const auto first = id.find('/');
    // In "owner/data/sub/part.csv" the slashes are at 5 and 10, so the dataset is "owner/data" and
    // the file "sub/part.csv". An id with fewer than two slashes names no file and fails before a
    // request is made.
    const auto second = first == std::string::npos ? std::string::npos : id.find('/', first + 1);
    if (second == std::string::npos) return fail("File not found");
    auto files = api_.files(c, id.substr(0, second));
    if (!files) return fail(files.error());
    const std::string file = id.substr(second + 1);
    for (const auto& f : *files) {
      // Compares the ref, which DatasetList put into the id, and not the shown name, which may
      // lack the folder.
      if (f.ref != file) continue;
      service::MsTransportGetColumnsResponse out;
      // The order number as text is the column's id, in the same form as the keys LineReader gives
      // to the fields of a row.
      for (const auto& col : f.columns)
        out.Columns.push_back({col.name.empty() ? col.description : col.name, std::to_string(col.order), col.type, {}});
      return out;
    }
    return fail("File not found");
  }

  Status LoadData(service::MsTransportLoadDataRequest r) override {
    auto c = credentials(r.ConnectFields);
    auto d = api_.download(c, FieldValue(r.QueryFields, "id"));
    if (!d) return fail(d.error());
    // The header is read here, before the runner starts, so that an unreadable one is this call's
    // error and not an Error chunk. The lines then move into the reader, which owns the source
    // from there on.
    if (auto st = d->lines->header(); !st) return fail("Error reading header: " + st.error().what());
    return runner_.Start(std::make_shared<LineReader>(std::move(d->lines), r.Limit), std::move(r));
  }

 private:
  static Credentials credentials(const std::vector<service::FieldValue>& fields) {
    return {FieldValue(fields, "user"), FieldValue(fields, "token")};
  }

  // Members are built in this order, and api_ has to stay last because its constructor is given
  // web_ and runner_.
  source_plugins::WebClient web_;
  source_plugins::LoadRunner runner_;
  Api api_;
};

}  // namespace
}  // namespace kaggle_source

int main(int argc, char** argv) {
  auto handlers = std::make_shared<kaggle_source::Handlers>();
  // The runner is a member of the handlers, so the reference stays valid only while this shared
  // pointer keeps them alive.
  return source_plugins::RunWebSource(argc, argv, handlers, handlers->runner());
}
