// kaggle-source run as the manager runs it, against a fake of the dataset service on loopback.
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/backend/source-plugins/web.hpp"
#include "common/backend/source-plugins/web_test_support.hpp"
#include "common/backend/tools/encoding/base64.hpp"
#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/stream.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "manager/plugins/kaggle-source/handlers.hpp"

namespace kaggle_source {
namespace {

namespace fs = std::filesystem;
using service::FieldValue;
using service::Value;
using source_plugins::testing::chunk_sizes;
using source_plugins::testing::WebHarness;
using tools::http::testing::TestServer;
using namespace std::chrono_literals;

constexpr const char* kUser = "ann";
constexpr const char* kToken = "kaggle-secret-71d2";

// The count leaves out the header, so it is also the number of rows a full load should deliver:
// csv_lines(2) gives "id,name", "0,n0" and "1,n1".
std::string csv_lines(int rows) {
  std::string out = "id,name\n";
  for (int i = 0; i < rows; ++i) out += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  return out;
}

// A ZIP archive of the entries, as bytes.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  service::test_plugin::TempDir dir;
  const std::string path = dir.file("a.zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, body] : entries) {
    // The last argument 0 leaves the bytes with the caller: libzip neither copies nor frees them,
    // so the entries must outlive zip_close, which is where they are read.
    zip_source_t* src = zip_source_buffer(za, body.data(), body.size(), 0);
    zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  if (entries.empty()) {
    // libzip writes no file for an archive without entries: the end-of-directory record alone.
    zip_discard(za);
    // The explicit length 4 takes in the two control bytes of the signature; with the 18 zero
    // bytes it makes the 22-byte record, whose zero counts say that there are no entries.
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  }
  // libzip writes the file only here, so reading it back has to come after this call, and before
  // dir goes out of scope.
  zip_close(za);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service: Basic authentication or 401; the catalogue records `search` and `fileType`; downloads by
// the file's last path segment in several shapes.
struct Fake {
  tools::http::Engine engine;
  // Guards paths, catalogue_queries and csv, which the server's handlers and the test's own thread
  // both use.
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::pair<std::string, std::string>> catalogue_queries;  // fileType, search
  // Atomic because the waiting loops in serve() poll it without the lock; setting it ends their
  // waits early.
  std::atomic<bool> release{false};
  std::string csv = csv_lines(3);
  Fake() {
    // No route is registered, so every request falls through to serve(), which picks the answer
    // from the path itself.
    engine.no_route({[this](tools::http::Context& c) { serve(c); }});
  }
  ~Fake() { release = true; }
  void set_csv(std::string text) {
    std::lock_guard l(mu);
    csv = std::move(text);
  }
  std::vector<std::string> seen() {
    std::lock_guard l(mu);
    return paths;
  }
  void serve(tools::http::Context& c) {
    // The path as it came over the wire, with its percent escapes, so a test can check how an id
    // was encoded.
    const std::string p = c.request().raw_path;
    std::string body;
    {
      std::lock_guard l(mu);
      // Recorded before the credentials are checked, so seen() also counts refused requests. The
      // CSV text is copied under the same lock, and a slow answer then never holds up set_csv().
      paths.push_back(p);
      body = csv;
    }
    const std::string auth = "Basic " + tools::encoding::Base64Encode(std::string(kUser) + ":" + kToken);
    if (c.header("Authorization") != auth) return c.json_text(401, R"({"code": 401, "message": "Unauthenticated"})");
    if (p == "/api/v1/datasets/list") {
      {
        std::lock_guard l(mu);
        catalogue_queries.emplace_back(c.query("fileType"), c.query("search"));
      }
      // Anything beyond the two recorded parameters fails the running test, though the request is
      // still answered.
      for (const auto& [k, v] : c.request().query())
        if (k != "fileType" && k != "search") ADD_FAILURE() << "unexpected query parameter " << k;
      // Waits up to 3000 times 10 ms, about 30 seconds, unless release is set; the client's 1s
      // bound in the test that searches for "silent" runs out well before.
      if (c.query("search") == "silent")
        for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
      // One ref carries the "datasets/" prefix and the other does not, so the plugin has to bring
      // both to the same owner/name form.
      return c.json_text(200, R"([{"id": 1, "ref": "datasets/owner/one", "title": "One", "totalBytes": 5},
                                  {"ref": "owner/two", "title": "Two"}])");
    }
    // Covers the listing's special cases: a file in a subfolder, one that is not CSV, and a column
    // with an empty name but a description.
    if (p == "/api/v1/datasets/list/owner/data")
      return c.json_text(200, R"({"datasetFiles": [
        {"name": "part.csv", "fileType": ".csv", "ref": "sub/part.csv", "datasetRef": "owner/data",
         "columns": [{"order": 0, "name": "id", "type": "Integer"}, {"order": 1, "name": "", "description": "the name",
                      "type": "String"}]},
        {"name": "readme.md", "fileType": ".md", "ref": "readme.md"},
        {"name": "other.csv", "fileType": ".csv", "ref": "other.csv", "columns": []}]})");
    const std::string download = "/api/v1/datasets/download/owner/data/";
    if (!p.starts_with(download)) return c.json_text(404, R"({"message": "not found"})");
    // What follows the dataset selects the behaviour: ".../owner/data/zip2" gives "zip2".
    const std::string shape = p.substr(download.size());
    if (shape == "plain.csv") return c.data(200, "text/csv", body);
    // The second entry has other columns and values, so reading past the first entry would show up
    // in the row and byte counts.
    if (shape == "zip2")
      return c.data(200, "application/zip", zip_of({{"first.csv", body}, {"second.csv", "x,y\n9,9\n"}}));
    if (shape == "zip0") return c.data(200, "application/zip", zip_of({}));
    if (shape == "denied") return c.data(403, "text/plain", "no");
    auto s = c.stream();
    // The headers go out before the shape is looked at further, so the cut and stalled answers
    // below still begin as a normal 200.
    s.start(200, {{"Content-Type", shape.starts_with("zip") ? "application/zip" : "text/csv"}});
    if (shape == "chunked.csv" || shape == "zip-chunked") {
      const std::string all = shape == "zip-chunked" ? zip_of({{"only.csv", body}}) : body;
      for (std::size_t at = 0; at < all.size(); at += 1000) s.write(all.substr(at, 1000));
      return s.finish();
    }
    if (shape == "cut.csv" || shape == "zip-cut") {
      const std::string all = shape == "zip-cut" ? zip_of({{"only.csv", body}}) : body;
      // Half of the bytes and then an abort: the client has a good beginning but never sees a
      // proper end of the answer.
      s.write(all.substr(0, all.size() / 2));
      return s.abort();
    }
    if (shape == "stall.csv") {
      s.write(body.substr(0, body.size() / 2));
      // The connection stays open without new bytes, which only the client's idle bound can end,
      // unless release is set first.
      for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
      return s.finish();
    }
    s.abort();
  }
};

const std::vector<FieldValue> kConnect = {{"user", kUser, {}}, {"token", kToken, {}}};

// The member order matters: the server needs the engine, and the harness needs the server's
// address and the download folder. Destruction runs the other way round, harness first and fake
// last.
struct Rig {
  Fake fake;
  TestServer ts{fake.engine};
  service::test_plugin::TempDir downloads;
  WebHarness h;
  // One bound serves both as the idle limit of downloads and as the limit of whole requests. All
  // settings reach the plugin as environment values, the way the manager would pass them.
  explicit Rig(std::string bound = "", std::string max_answer = "", std::string max_archive = "")
      : h("kaggle-source", {{kApiEnv, ts.url("/")},
                            {kDownloadsEnv, downloads.path()},
                            {source_plugins::kDownloadIdleEnv, bound},
                            {source_plugins::kRequestTimeoutEnv, bound},
                            {source_plugins::kMaxAnswerEnv, std::move(max_answer)},
                            {source_plugins::kMaxArchiveEnv, std::move(max_archive)}}) {}
  // The status covers only what fails before the load is running; rows and later failures arrive
  // as chunks under the token, collected with until_end().
  tools::platform::Status start(const std::string& id, int64_t limit, const std::string& token) {
    return h.start(h.request(kConnect, {{"id", id, {}}}, {}, limit, token));
  }
  // This body runs before the members are destroyed, so the wait is over when ts stops. The same
  // line in ~Fake() would come too late for that, since fake is destroyed after ts.
  ~Rig() { fake.release = true; }  // a stalled answer lets the server stop
  // Stored archives left in the download folder.
  std::size_t stored() const {
    std::size_t n = 0;
    // Recursive because the plugin stores archives in a subfolder with a fresh name; the folders
    // themselves are not counted.
    for (const auto& e : fs::recursive_directory_iterator(downloads.path()))
      if (e.is_regular_file()) ++n;
    return n;
  }
};

TEST(KaggleSource, CatalogueFilesAndColumns) {
  Rig s;
  ASSERT_TRUE(s.h.ok());
  ASSERT_TRUE(s.h.call<std::string>("CheckConnection", service::MsTransportConnectRequest{kConnect}));
  auto top = s.h.call<service::MsTransportDatasetListResponse>(
      "DatasetList", service::MsTransportDatasetListRequest{kConnect, {{"search", "weather & rain", {}}}});
  ASSERT_TRUE(top) << top.error().what();
  // The prefix is gone from the first ref, while the second is passed on as it came.
  EXPECT_EQ(top->Rows,
            (std::vector<service::ResultDatasetList>{{"owner/one", "One", true}, {"owner/two", "Two", true}}));
  EXPECT_EQ(top->Total, 0);
  // With an id the same call lists the files of that dataset instead of searching the catalogue.
  auto files = s.h.call<service::MsTransportDatasetListResponse>(
      "DatasetList", service::MsTransportDatasetListRequest{kConnect, {{"id", "owner/data", {}}}});
  ASSERT_TRUE(files) << files.error().what();
  // Each row's id is the dataset joined with the file's ref, ready to be passed to GetColumns or
  // LoadData; readme.md is filtered out by its type.
  EXPECT_EQ(files->Rows,
            (std::vector<service::ResultDatasetList>{{"owner/data/sub/part.csv", "part.csv", std::nullopt},
                                                     {"owner/data/other.csv", "other.csv", std::nullopt}}));
  {
    std::lock_guard l(s.fake.mu);
    // The first query, with no search text, comes from CheckConnection. The second shows that "&"
    // and the blanks survive encoding and decoding instead of splitting the parameter.
    EXPECT_EQ(s.fake.catalogue_queries,
              (std::vector<std::pair<std::string, std::string>>{{"csv", ""}, {"csv", "weather & rain"}}));
  }
  auto cols = s.h.call<service::MsTransportGetColumnsResponse>(
      "GetColumns", service::MsTransportGetColumnsRequest{kConnect, {{"id", "owner/data/sub/part.csv", {}}}});
  ASSERT_TRUE(cols) << cols.error().what();
  // A column's id is its order written as text, and the unnamed second column takes its
  // description as name.
  EXPECT_EQ(cols->Columns,
            (std::vector<service::ColumnInfo>{{"id", "0", "Integer", {}}, {"the name", "1", "String", {}}}));
  // Only "owner/data" goes into the request; the rest of the id is looked up in the answer.
  EXPECT_EQ(s.fake.seen().back(), "/api/v1/datasets/list/owner/data");
  // The first id fails after the listing, which has no such file; "owner" has no second "/" and
  // fails without a request.
  for (const std::string id : {"owner/data/missing.csv", "owner"}) {
    auto missing = s.h.call<service::MsTransportGetColumnsResponse>(
        "GetColumns", service::MsTransportGetColumnsRequest{kConnect, {{"id", id, {}}}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().what(), "File not found");
  }

  // Missing credentials, refusals; a ".." part never reaches a path.
  auto empty = s.h.call<std::string>("CheckConnection", service::MsTransportConnectRequest{{{"user", kUser, {}}}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "Invalidate params");
  const std::vector<FieldValue> wrong = {{"user", kUser, {}}, {"token", "revoked", {}}};
  auto refused = s.h.call<std::string>("CheckConnection", service::MsTransportConnectRequest{wrong});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Bad request^ status 401");
  // Compared again after the loop: an unchanged count proves that the ids were refused before a
  // request was sent, for listings and loads alike.
  const auto before = s.fake.seen().size();
  for (const std::string id : {"owner/..", "../../v1/x", "owner/./x"}) {
    auto climbed = s.h.call<service::MsTransportDatasetListResponse>(
        "DatasetList", service::MsTransportDatasetListRequest{kConnect, {{"id", id, {}}}});
    ASSERT_FALSE(climbed) << id;
    EXPECT_EQ(climbed.error().what(), "Bad request^ invalid id");
    auto load = s.start(id, 10, "climb");
    ASSERT_FALSE(load) << id;
  }
  EXPECT_EQ(s.fake.seen().size(), before);
  // The blank becomes %20 and the percent sign %25, so a "%2F" typed in an id stays plain text and
  // does not turn into a path separator. The answer itself is a 404 and is not checked.
  auto encoded = s.h.call<service::MsTransportDatasetListResponse>(
      "DatasetList", service::MsTransportDatasetListRequest{kConnect, {{"id", "owner/a b%2F", {}}}});
  EXPECT_EQ(s.fake.seen().back(), "/api/v1/datasets/list/owner/a%20b%252F");
}

TEST(KaggleSource, LoadsStreamsAndArchives) {
  Rig s;
  ASSERT_TRUE(s.h.ok());
  struct Case {
    std::string shape;
    std::string csv;
    int64_t limit;
    // Rows per chunk in order of arrival: 5 rows with a limit of 2 come as 2, 2 and 1.
    std::vector<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"plain.csv", csv_lines(5), 2, {2, 2, 1}},
      {"plain.csv", csv_lines(4), 2, {2, 2, 0}},  // exactly Limit lines twice: an empty last chunk
      {"plain.csv", "id,name\n", 2, {0}},         // the header only
      {"chunked.csv", csv_lines(2500), 1000, {1000, 1000, 500}},
      {"zip2", csv_lines(3), 1000, {3}},  // the first entry only
      {"zip-chunked", csv_lines(1500), 1000, {1000, 500}},
  };
  int n = 0;
  for (const auto& c : cases) {
    s.fake.set_csv(c.csv);
    // A new token for each load keeps its chunks apart from those of the loads before it.
    const std::string token = "load-" + std::to_string(++n);
    auto st = s.start("owner/data/" + c.shape, c.limit, token);
    ASSERT_TRUE(st) << c.shape << ": " << st.error().what();
    auto got = s.h.until_end(token);
    EXPECT_EQ(chunk_sizes(got), c.want) << c.shape;
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.back().Complete) << c.shape;
    // Progress rises to the total: the bytes of the CSV text.
    int64_t last = 0;
    for (const auto& chunk : got) {
      ASSERT_TRUE(chunk.ProgressCurrent && chunk.ProgressTotal) << c.shape;
      EXPECT_GE(*chunk.ProgressCurrent, last);
      last = *chunk.ProgressCurrent;
    }
    // Counts the bytes of the text, not of the archive around it: csv_lines(3) is 8 bytes of
    // header and 3 times 5 bytes of rows, so the zip2 load ends at 23.
    EXPECT_EQ(last, static_cast<int64_t>(c.csv.size())) << c.shape;
    // The streamed CSV declares no length, so its total is not compared; for an archive sent in
    // pieces the total is still known, from the stored entry.
    if (c.shape != "chunked.csv") {
      EXPECT_EQ(*got.back().ProgressTotal, static_cast<int64_t>(c.csv.size())) << c.shape;
    }
    if (!got[0].Rows.empty()) {
      // Keys are the field positions and values stay texts: the id is "0", not a number.
      EXPECT_EQ(got[0].Rows[0], (service::DataItem{{"0", Value("0")}, {"1", Value("n0")}})) << c.shape;
    }
    EXPECT_EQ(s.stored(), 0u) << c.shape;  // no archive left behind
  }
  // A line with more fields than the header goes out whole, and is logged.
  s.fake.set_csv("a,b\n1,2,3\n\"q,\"\"x\"\"\", y \n");
  ASSERT_TRUE(s.start("owner/data/plain.csv", 10, "wide"));
  auto wide = s.h.until_end("wide");
  ASSERT_EQ(chunk_sizes(wide), std::vector<std::size_t>{2});
  EXPECT_EQ(wide[0].Rows[0], (service::DataItem{{"0", Value("1")}, {"1", Value("2")}, {"2", Value("3")}}));
  // Inside quotes the comma is data and a doubled quote stands for one, while the blanks around
  // the unquoted y are kept.
  EXPECT_EQ(wide[0].Rows[1], (service::DataItem{{"0", Value("q,\"x\"")}, {"1", Value(" y ")}}));
  EXPECT_NE(s.h.plugin().log().find("Read line:"), std::string::npos);
}

TEST(KaggleSource, BrokenDownloadsFailTheLoad) {
  Rig s("1s");
  ASSERT_TRUE(s.h.ok());
  // About 237 KB, so half of it holds the header and thousands of whole rows, and a cut or stalled
  // CSV breaks during the load and not at its start.
  s.fake.set_csv(csv_lines(20000));
  struct Call {
    std::string shape;
    std::string want;  // the call's error ("" : the call succeeds and the load ends with an Error chunk)
  };
  const std::vector<Call> calls = {
      {"denied", "Bad request^ status 403"},
      {"zip0", "file not found"},
      {"zip-cut", "transfer closed"},  // the transfer's own error
      {"cut.csv", ""},
      {"stall.csv", ""},
  };
  int n = 0;
  for (const auto& c : calls) {
    const std::string token = "broken-" + std::to_string(++n);
    auto st = s.start("owner/data/" + c.shape, 1000, token);
    // A refused request or a bad archive is known before the first line is read, so the call
    // itself fails. A CSV is read while it still arrives, so its failure can only come as the last
    // chunk.
    if (!c.want.empty()) {
      ASSERT_FALSE(st) << c.shape;
      EXPECT_NE(st.error().what().find(c.want), std::string::npos) << st.error().what();
      // Error texts are shown to users, so the token must not be in them.
      EXPECT_EQ(st.error().what().find(kToken), std::string::npos);
    } else {
      ASSERT_TRUE(st) << c.shape << ": " << st.error().what();
      auto got = s.h.until_end(token);
      ASSERT_FALSE(got.empty()) << c.shape;
      EXPECT_FALSE(got.back().Complete) << c.shape;
      ASSERT_TRUE(got.back().Error) << c.shape;
      EXPECT_NE(got.back().Error->find("Read line:"), std::string::npos) << *got.back().Error;
    }
    EXPECT_EQ(s.stored(), 0u) << c.shape;
  }
  // A header that cannot be read is the call's error.
  s.fake.set_csv("\"id,name\n");
  auto header = s.start("owner/data/plain.csv", 10, "header");
  ASSERT_FALSE(header);
  EXPECT_NE(header.error().what().find("Error reading header"), std::string::npos) << header.error().what();
  // A malformed line ends the load with the Error chunk.
  s.fake.set_csv("id,name\n1,a\n2,b\"c\n3,d\n");
  ASSERT_TRUE(s.start("owner/data/plain.csv", 10, "malformed"));
  auto got = s.h.until_end("malformed");
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().Error);
  // A catalogue that never answers ends at the request bound (the text names the request).
  auto silent = s.h.call<service::MsTransportDatasetListResponse>(
      "DatasetList", service::MsTransportDatasetListRequest{kConnect, {{"search", "silent", {}}}});
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().what().find("/api/v1/datasets/list"), std::string::npos) << silent.error().what();
  EXPECT_EQ(s.h.plugin().log().find(kToken), std::string::npos);
  // Lets the handler that still waits for the "silent" search return now instead of after its 30
  // seconds.
  s.fake.release = true;
}

// Listing answers are held in memory and archives on disk only up to their bounds: past them the call
// fails naming the bound, as the bytes arrive (also without a declared length), and nothing stays stored.
// A CSV download, streamed into the load, is not held and has no such bound.
TEST(KaggleSource, AnswersAndArchivesBeyondTheirBoundsAreRefused) {
  // No time bound is given here: listings may take 100 bytes and archives 4K, which is read as
  // 4096.
  Rig s("", "100", "4K");
  ASSERT_TRUE(s.h.ok());
  const std::string base = s.ts.url("/api/v1/datasets/");
  auto top = s.h.call<service::MsTransportDatasetListResponse>(
      "DatasetList", service::MsTransportDatasetListRequest{kConnect, {{"search", "x", {}}}});
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().what(), "the answer of " + base + "list is larger than 100 bytes (KV_PLUGIN_HTTP_MAX_ANSWER)");
  s.fake.set_csv(csv_lines(2000));
  // The first archive is sent whole and the second in pieces of 1000 bytes without a declared
  // length, so the bound has to hold for both.
  for (const std::string shape : {"zip2", "zip-chunked"}) {
    auto st = s.start("owner/data/" + shape, 1000, "big-" + shape);
    ASSERT_FALSE(st) << shape;
    EXPECT_EQ(st.error().what(), "the archive " + base + "download/owner/data/" + shape +
                                     " is larger than 4096 bytes (KV_PLUGIN_HTTP_MAX_ARCHIVE)");
    EXPECT_EQ(s.stored(), 0u) << shape;
  }
  // The same text, 19788 bytes, is far beyond both bounds and still loads completely.
  ASSERT_TRUE(s.start("owner/data/chunked.csv", 1000, "stream"));
  auto got = s.h.until_end("stream");
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().Complete);
}

}  // namespace
}  // namespace kaggle_source
