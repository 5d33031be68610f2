#include "manager/backend/internal/tools/export/export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/engine.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/rest-service/rest_service.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/zip/zip.hpp"
#include "manager/backend/api/http/client-api/storage/storage.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"
#include "common/backend/db-connector/tx/injector.hpp"
#include "manager/backend/internal/repository/storage-repo/storage_repo.hpp"
#include "manager/backend/internal/services/websocket-service/websocket_service.hpp"
#include "manager/backend/internal/tools/export/csv.hpp"

namespace manager::internal::tools::export_ {
namespace {

namespace fs = std::filesystem;
using ::tools::db::Value;
using namespace std::chrono_literals;

// Covers both sides of the switch to exponent form: 100000 has exponent 5 and stays plain while
// 1e6 turns into 1e+06, and 0.0001 has exponent -4 and stays plain while 2.5e-05 does not.
TEST(CsvText, ValuesAndFields) {
  struct Case {
    Value v;
    const char* text;
  };
  // The half second checks that trailing zeros are dropped: 500000000 nanoseconds must print as
  // ".5".
  const auto at = ::tools::db::Time(std::chrono::sys_days(std::chrono::year(2023) / 5 / 1) + 10h + 20min + 30s + 500ms);
  // clang-format off
  const Case cases[] = {
      {Value(1e6), "1e+06"}, {Value(123456.5), "123456.5"}, {Value(2.5e-05), "2.5e-05"}, {Value(0.0001), "0.0001"},
      {Value(100000.0), "100000"}, {Value(-1.5e21), "-1.5e+21"}, {Value(0.1), "0.1"}, {Value(1e100), "1e+100"},
      {Value(std::nan("")), "NaN"}, {Value(-HUGE_VAL), "-Inf"}, {Value(nullptr), "<nil>"}, {Value(true), "true"},
      {Value(std::int64_t{-42}), "-42"}, {Value(std::string("text")), "text"},
      {Value(at), "2023-05-01 10:20:30.5 +0000 UTC"},
      {Value(::tools::db::Time(std::chrono::sys_days(std::chrono::year(2023) / 1 / 2))), "2023-01-02 00:00:00 +0000 UTC"},
      {Value(::tools::db::Bytes{"\x01\x02\xff"}), "[1 2 255]"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(ValueText(c.v), c.text);

  // Pairs of raw field and expected CSV form. Space counts at the start alone, so "trail " stays
  // bare, and the pair with bytes C2 A0 shows that a no-break space counts as white space too.
  const std::pair<const char*, const char*> fields[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {" lead", "\" lead\""},
      {"\\.", "\"\\.\""},
      {"two\nlines", "\"two\nlines\""},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
      {"trail ", "trail "},
  };
  for (const auto& [in, out] : fields) {
    // A fresh line for each pair, because AppendField adds to what is already there.
    std::string line;
    AppendField(line, in);
    EXPECT_EQ(line, out) << in;
  }
}

// The browsers: who was told of which export.
class Browsers final : public services::websocket_service::Interface {
 public:
  // Kept apart from the messages to one user, so a test can prove that an export was not announced
  // to everybody.
  void BroadcastChangeExportStatus(const nlohmann::ordered_json& r) override {
    std::lock_guard l(m);
    broadcasts.push_back(r);
  }
  void SendChangeExportStatus(std::uint64_t user, const nlohmann::ordered_json& r) override {
    std::lock_guard l(m);
    sent.emplace_back(user, r);
  }
  // The remaining calls do nothing: an export has no reason to make them, and the interface
  // requires them to exist.
  void BroadcastDatasetMetadataChanged(std::uint64_t, const nlohmann::ordered_json&) override {}
  void BroadcastDatasetStateChanged(std::uint64_t, int) override {}
  void BroadcastNotification(std::int64_t, const nlohmann::ordered_json&) override {}
  void Shutdown() override {}
  void StartClientListener(::tools::http::WebSocketConnectionPtr, const std::string&,
                           services::websocket_service::DatasetReadCheck) override {}
  // Guards both lists, since the executor's thread may push while the test's thread is running.
  std::mutex m;
  std::vector<nlohmann::ordered_json> broadcasts;
  std::vector<std::pair<std::uint64_t, nlohmann::ordered_json>> sent;
};

// Id and order are separate on purpose: the export matches columns by id and sorts them by order,
// and tests give them differing values to tell the two apart.
models::Column column(std::uint64_t id, std::string name, std::int64_t order) {
  models::Column c;
  c.Base.Id = id;
  c.Name = std::move(name);
  c.Order = order;
  return c;
}

// A result of a dataset with the given columns; the response ties key "1", "2", ... to them in list order.
ReturnScheme result(const std::vector<models::Column>& cols, std::vector<Row> rows) {
  ReturnScheme r;
  r.dataset = models::Dataset{};
  r.dataset->Columns = cols;
  // The key is the position in the list plus one, whatever the column's id or order: the third
  // column's values stand under "3".
  for (std::size_t i = 0; i < cols.size(); ++i) r.columns.push_back({std::to_string(i + 1), "", cols[i]});
  r.rows = std::move(rows);
  return r;
}

// Members are destroyed in reverse order of declaration, so the server goes before the engine and
// handler it uses, and the exporter goes before the executor.
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    // A connection separate from the repository's pool. Reading the table through it shows what
    // was really committed, not what the repository believes it saved.
    conn_ = pg_.connect();
    ASSERT_TRUE(migrations::migrate_fresh(*conn_));
    records_ = repository::storage_repo::NewRepo(::db_connector::tx::NewDBExtractor(pg_.pool()));
    // Only the temporary area is made here. The "public" folder is left to the exporter, so its
    // creation is tested as well and a test can put an obstacle in its place.
    fs::create_directories(root() / "tmp");
    exporter_ = std::make_unique<Exporter>(records_, browsers_, executor_,
                                           Settings{.storage_root = root().string(),
                                                    .tmp_root = (root() / "tmp").string(),
                                                    .clock = std::make_shared<::tools::platform::SystemClock>(),
                                                    .info = [this](const std::string& s) { lines_.push_back(s); },
                                                    .error = [this](const std::string& s) { lines_.push_back(s); }});
    // Given the same storage root as the exporter, so that "public/..." from a record leads to the
    // same file.
    storage_ = std::make_unique<api::http::client_api::storage::Handler>(
        ::tools::rest_service::NewRestService(),
        api::http::client_api::storage::Settings{.storage_root = root().string(),
                                                 .tmp_root = (root() / "tmp").string(),
                                                 .assets_path = (root() / "assets").string(),
                                                 .clock = std::make_shared<::tools::platform::SystemClock>()});
    engine_.GET("/api/v1/storage/*filepath", [this](::tools::http::Context& c) { storage_->RouteStorageHandler(c); });
    server_ = std::make_unique<::tools::http::testing::TestServer>(engine_);
  }
  // Must come before the members are destroyed: a task still in the executor points to the
  // exporter, which would otherwise be gone first.
  void TearDown() override { executor_.stop(); }
  fs::path root() const { return dir_.path() / "storage"; }
  // The record has to exist in the database beforehand, since the export updates a row rather than
  // adding one. Create fills in the id that the test uses afterwards.
  models::Storage new_record() {
    models::Storage s;
    EXPECT_TRUE(records_->Create(::tools::platform::Ctx(), s));
    return s;
  }
  // The path and status as the database holds them; a record that was never exported gives an
  // empty path and 0.
  std::pair<std::string, std::int64_t> stored(std::uint64_t id) {
    auto r = conn_->query(::tools::platform::Ctx(), "SELECT path, status FROM storage WHERE id = ?", {id});
    EXPECT_TRUE(r && r->rows.size() == 1);
    return {*r->rows[0][0].as_text(), *r->rows[0][1].as_int64()};
  }
  // The archive's entries as the read route serves it.
  std::map<std::string, std::string> fetch(const std::string& path) {
    ::tools::http_client::Client client;
    auto r = client.get(::tools::platform::Ctx(), server_->url("/api/v1/storage/" + path));
    EXPECT_TRUE(r && r->status == 200);
    std::map<std::string, std::string> out;
    if (!r) return out;
    // A second reader agrees: python's zipfile finds every entry intact.
    const fs::path copy = dir_.path() / "fetched.zip";
    // The unnamed stream is closed at the end of this statement, so the whole archive is on disk
    // before python opens it.
    std::ofstream(copy, std::ios::binary) << r->body;
    auto py = ::tools::testing::run_to_end(
        {"/usr/bin/python3", "-c", "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())", copy.string()},
        {}, dir_.path());
    EXPECT_EQ(py.status, 0) << py.err;
    // testzip returns the name of the first damaged entry, or None when all checksums match.
    EXPECT_EQ(py.out, "None\n");
    auto zip = ::tools::zip::Reader::FromMemory(r->body);
    EXPECT_TRUE(zip);
    // EXPECT_TRUE does not leave the function, so the loop tests the reader again before using it.
    for (std::size_t i = 0; zip && i < zip->size(); ++i) {
      std::string content;
      // The content may arrive in several pieces, so they are joined before the comparison.
      EXPECT_TRUE(zip->read(i, [&](std::string_view p) {
        content += p;
        return true;
      }));
      out[zip->entry(i)->name] = content;
    }
    return out;
  }

  ::tools::testing::PgDatabase pg_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  ::tools::testing::TempDir dir_;
  std::shared_ptr<repository::storage_repo::Repository> records_;
  // Shared with the exporter, so the test sees what the exporter pushed.
  std::shared_ptr<Browsers> browsers_ = std::make_shared<Browsers>();
  // Takes info and error lines alike and has no lock. The tests read it after direct ToCSV calls
  // and before anything is queued on the executor.
  std::vector<std::string> lines_;
  ::tools::platform::Executor executor_{{.name = "csv-export", .threads = 1, .queue_capacity = 16}};
  std::unique_ptr<Exporter> exporter_;
  std::unique_ptr<api::http::client_api::storage::Handler> storage_;
  ::tools::http::Engine engine_;
  std::unique_ptr<::tools::http::testing::TestServer> server_;
};

// Runs one export of six results, chosen so that the column order, the quoting, name clashes, a
// result without rows and one without a dataset each show in the archive.
TEST_F(Export, ArchiveOfGoldenCsvFilesForTheStartingUserOnly) {
  // List position, id and order all disagree: Region is third in the list, so its values stand
  // under "3", yet its order of 1 puts it first in the file. Mixing up any two of them would
  // change the expected text.
  const auto name = column(11, "Name", 2), amount = column(12, "Amount", 3), region = column(13, "Region", 1),
             at = column(14, "At", 4), ok = column(15, "Ok", 5);
  const auto when = ::tools::db::Time(std::chrono::sys_days(std::chrono::year(2023) / 5 / 1) + 10h + 20min + 30s);
  std::map<std::string, ReturnScheme> results;
  // Response keys follow the list order: Name "1", Amount "2", Region "3", At "4", Ok "5".
  results["Sales 2023"] = result({name, amount, region, at, ok}, {
                                                                     {{"id", Value(std::int64_t{1})},
                                                                      {"1", Value("He said \"hi\"")},
                                                                      {"2", Value(1e6)},
                                                                      {"3", Value("North, East")},
                                                                      {"4", Value(when)},
                                                                      {"5", Value(true)}},
                                                                     {{"id", Value(std::int64_t{2})},
                                                                      {"1", Value(" leading")},
                                                                      {"2", Value(123456.5)},
                                                                      {"3", Value(nullptr)},
                                                                      {"4", Value(when + 250ms)},
                                                                      {"5", Value(false)}},
                                                                     {{"id", Value(std::int64_t{3})},
                                                                      {"1", Value("")},
                                                                      {"2", Value(2.5e-05)},
                                                                      {"3", Value("South")},
                                                                      {"4", Value(when)},
                                                                      {"5", Value(true)}},
                                                                 });
  // Values only for Amount: the header names Amount alone.
  results["Итоги"] = result({region, amount}, {{{"2", Value(std::int64_t{7})}}, {{"2", Value(std::int64_t{8})}}});
  // Both keys have the file-name form "a-b". Capital letters sort before small ones in the map, so
  // "A B" is written first and keeps the plain name.
  results["A B"] = result({name}, {{{"1", Value("first")}}});
  results["a-b"] = result({name}, {{{"1", Value("second")}}});
  results["0"] = result({region, name}, {});  // no rows: the header of all its columns
  results["1"] = ReturnScheme{};              // no dataset record: left out

  auto record = new_record();
  auto done = exporter_->ToCSV(5, results, record);
  ASSERT_TRUE(done) << done.error().what();
  // Nanoseconds since 1970 have had 19 digits since 2001, so a timestamp in milliseconds or
  // seconds would fail this pattern.
  EXPECT_TRUE(std::regex_match(done->Path, std::regex("public/" + std::to_string(record.Id) + "\\.[0-9]{19}\\.zip")))
      << done->Path;
  EXPECT_EQ(stored(record.Id), std::make_pair(done->Path, std::int64_t{1}));

  // The "id" entries of the rows appear nowhere, as no column refers to them. In the second data
  // row the NULL region becomes <nil>, while the empty name in the third leaves nothing between
  // its commas.
  const std::map<std::string, std::string> golden = {
      {"sales-2023.csv",
       "Region,Name,Amount,At,Ok\n"
       "\"North, East\",\"He said \"\"hi\"\"\",1e+06,2023-05-01 10:20:30 +0000 UTC,true\n"
       "<nil>,\" leading\",123456.5,2023-05-01 10:20:30.25 +0000 UTC,false\n"
       "South,,2.5e-05,2023-05-01 10:20:30 +0000 UTC,true\n"},
      {"itogi.csv", "Amount\n7\n8\n"},
      {"a-b.csv", "Name\nfirst\n"},
      {"a-b-2.csv", "Name\nsecond\n"},
      {"0.csv", "Region,Name\n"},
  };
  // Whole maps are compared, so an extra entry, such as one for the result without a dataset,
  // fails the test as well.
  EXPECT_EQ(fetch(done->Path), golden);

  // Only the user who started it hears of it, with the record as pushed.
  ASSERT_EQ(browsers_->sent.size(), 1u);
  EXPECT_TRUE(browsers_->broadcasts.empty());
  EXPECT_EQ(browsers_->sent[0].first, 5u);
  const auto& pushed = browsers_->sent[0].second;
  EXPECT_EQ(pushed["id"], record.Id);
  EXPECT_EQ(pushed["path"], done->Path);
  EXPECT_EQ(pushed["status"], 1);
  // Fields the export never set must still be present, as empty strings.
  EXPECT_EQ(pushed["types"], "");
  EXPECT_EQ(pushed["names"], "");
  // No working files are left.
  EXPECT_FALSE(fs::exists(root() / "tmp" / std::to_string(record.Id)));
  // The working folder's name ends in a random part, so the whole temporary area is checked for
  // leftovers.
  EXPECT_TRUE(fs::is_empty(root() / "tmp"));
}

// An export with nothing to write records no success: no result with its dataset, no archive, status 0.
// A cross table is written as its lines.
TEST_F(Export, NothingWrittenIsNoSuccessAndACrossTableIsWrittenAsShown) {
  std::map<std::string, ReturnScheme> none;
  // With no dataset the result is skipped, the list of files stays empty, and ToCSV fails before
  // it makes an archive.
  none["0"] = ReturnScheme{};
  auto record = new_record();
  auto done = exporter_->ToCSV(5, none, record);
  ASSERT_FALSE(done);
  EXPECT_EQ(stored(record.Id), std::make_pair(std::string(), std::int64_t{0}));
  EXPECT_TRUE(browsers_->sent.empty());
  // Accepts a missing folder as well as an empty one, because the export fails before it reaches
  // the step that creates "public".
  EXPECT_FALSE(fs::exists(root() / "public") && !fs::is_empty(root() / "public"));

  std::map<std::string, ReturnScheme> pivot;
  // The dataset is needed although the table replaces its columns, since ToCSV leaves out a result
  // without one. The row "north" is there to show that rows are ignored once a table is set.
  pivot["p"] = result({column(1, "Region", 1)}, {{{"1", Value("north")}}});
  // The empty corner cell must still count as a field, so the first line of the file begins with a
  // comma.
  pivot["p"].table = std::vector<std::vector<std::string>>{{"", "north", "south"}, {"Amount", "15", "1"}};
  auto second = new_record();
  auto written = exporter_->ToCSV(5, pivot, second);
  ASSERT_TRUE(written) << written.error().what();
  EXPECT_EQ(stored(second.Id).second, 1);
  EXPECT_EQ(fetch(written->Path), (std::map<std::string, std::string>{{"p.csv", ",north,south\nAmount,15,1\n"}}));
}

// Makes one export fail at the archive step, then runs another with the same exporter to show that
// the failure leaves nothing behind that stops it.
TEST_F(Export, AFailedWriteFailsThatExportAlone) {
  std::map<std::string, ReturnScheme> results;
  // The result itself is valid, so its CSV file is written and the failure can come from the
  // archive alone.
  results["k"] = result({column(1, "A", 1)}, {{{"1", Value("x")}}});

  // The archive cannot be made: "public" is a file.
  std::ofstream(root() / "public") << "in the way";
  auto first = new_record();
  auto failed = exporter_->ToCSV(5, results, first);
  ASSERT_FALSE(failed);
  // The prefix tells the stage: errors from writing a CSV file carry "createCSV" instead.
  EXPECT_NE(failed.error().what().find("export - zipFiles Create failed"), std::string::npos) << failed.error().what();
  // The record must stay as created, since path and status are set after the archive has passed
  // its check.
  EXPECT_EQ(stored(first.Id), std::make_pair(std::string(), std::int64_t{0}));
  EXPECT_FALSE(fs::exists(root() / "tmp" / std::to_string(first.Id)));
  EXPECT_TRUE(browsers_->sent.empty());
  ASSERT_FALSE(lines_.empty());
  // The failure handler writes the last line of the export, and the record's id in it tells which
  // export failed.
  EXPECT_NE(lines_.back().find("export ToCSV " + std::to_string(first.Id) + " failed"), std::string::npos);

  // The next export, started through the executor, completes.
  fs::remove(root() / "public");
  auto second = new_record();
  // Results and record are passed as copies, so the task does not depend on these local variables.
  ASSERT_TRUE(exporter_->Start(6, results, second));
  // Start returns before the work is done, so the database is polled every 20 ms. The 20 s limit
  // keeps a stuck export from hanging the test, and a quick one ends the loop early.
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (stored(second.Id).second == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  // Asked again because the loop also ends when the time runs out, which must count as a failure.
  EXPECT_EQ(stored(second.Id).second, 1);
  // The later success must not touch the record of the export that failed.
  EXPECT_EQ(stored(first.Id).second, 0);
}

}  // namespace
}  // namespace manager::internal::tools::export_
