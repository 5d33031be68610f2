// Data exports over the manager client against a loopback manager that answers the data route with
// the entries a test sets (the entry-count cases and failures the manager's real data cannot be made to give).
#include "dashboard/backend/internal/services/export-service/data_export.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <mutex>

#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/testing/databases.hpp"

namespace dashboard::internal::services::export_service {
namespace {

using namespace tools::remote::gateway_client::testing;
using nlohmann::json;
namespace mc = tools::remote::manager_client;

struct Manager {
  Manager() {
    e.POST("/api/module/v1/dataset/data", [this](tools::http::Context& c) {
      std::lock_guard l(m);
      bodies.push_back(json::parse(c.body(), nullptr, false));
      if (status != 200) return c.text(status, "down");
      c.data(200, "application/json", answer);
    });
    s = std::make_unique<tools::http::testing::TestServer>(e);
  }
  std::size_t asked() {
    std::lock_guard l(m);
    return bodies.size();
  }
  tools::http::Engine e;
  std::unique_ptr<tools::http::testing::TestServer> s;
  std::mutex m;
  std::vector<json> bodies;
  int status = 200;
  std::string answer = "{}";
};

// An entry of two columns whose rows come before its columns, as the manager writes them.
json entry(const std::string& tag, int rows) {
  json r = json::array();
  for (int i = 0; i < rows; ++i) r.push_back({{"c1", tag + std::to_string(i)}, {"c2", i + 0.5}});
  return {{"rows", r},
          {"total", rows},
          {"columns",
           {{{"key", "c1"}, {"column", {{"name", "Name"}, {"field_type", "string"}}}},
            {{"key", "c2"}, {"column", {{"name", "Value"}, {"field_type", "number"}}}}}}};
}

std::string slurp(ExportFile& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A ZIP's entry names, and the text of one entry.
std::pair<std::vector<std::string>, std::string> zip_of(const std::string& bytes, const std::string& member) {
  zip_error_t err;
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr);
  if (z == nullptr) return {};
  std::vector<std::string> names;
  std::string text;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    names.emplace_back(zip_get_name(z, i, 0));
    if (names.back() != member) continue;
    zip_file_t* f = zip_fopen_index(z, i, 0);
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
  }
  zip_discard(z);
  return {names, text};
}

struct DataExports : ::testing::Test {
  DataExports() {
    gw.set("manager", manager.s->url(""));
    client = mc::NewManagerHTTPClient(TestHTTP(), TestGatewayClient(gw, TestHTTP()), "dashboard", "s", FastOptions());
    auto repo =
        tools::tmp_files::NewFileSystemRepo(dir.path(), timers, {}, std::make_shared<tools::platform::SystemClock>());
    store = std::make_unique<TmpFilesStore>(*repo);
    writers = std::make_unique<ExportService>(*store, log);
    data = std::make_unique<DataExporter>(*writers, *store, client, log);
  }
  tools::user_context::UserContext user() const {
    auto info = std::make_shared<tools::user_context::UserAccessInfo>();
    info->user_id = 42;
    return tools::user_context::UserContext::New(tools::platform::Ctx(), {tools::user_context::WithUserInfo(info)});
  }
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
  }

  Manager manager;
  FakeGateway gw;
  mc::ManagerHTTPClientPtr client;
  tools::platform::TimerService timers;
  tools::testing::TempDir dir;
  std::shared_ptr<tools::logging::Logger> log = std::make_shared<tools::logging::Logger>();
  std::unique_ptr<TmpFilesStore> store;
  std::unique_ptr<ExportService> writers;
  std::unique_ptr<DataExporter> data;
};

TEST_F(DataExports, OneFilePerEntryBundledByCount) {
  mc::DatasetDataRequest req;
  req.data_options.push_back(mc::DataOption{.dataset_id = 9, .method = "table", .key = "t1"});
  req.limit = 10;

  // One entry: that file, the format as extension.
  manager.answer = json{{"t1", entry("a", 2)}}.dump();
  auto one = data->ExportData(user(), "csv", req);
  ASSERT_TRUE(one.has_value()) << one.error().what();
  EXPECT_EQ(one->extension, "csv");
  ASSERT_TRUE(one->file);
  EXPECT_EQ(slurp(*one->file), "Name;Value\na0;0,5\na1;1,5\n");
  // Asked on behalf of the caller, with the columns, the rest passed through.
  const json sent = manager.bodies.back();
  EXPECT_EQ(sent["user_id"], 42);
  EXPECT_EQ(sent["get_columns"], true);
  EXPECT_EQ(sent["limit"], 10);
  EXPECT_EQ(sent["data_options"][0]["key"], "t1");
  // Only the result is left in the store: the spool is gone.
  EXPECT_EQ(files(), 1u);
  ASSERT_TRUE(one->file->Close());

  // Three entries as JSON: a ZIP of key.json entries.
  manager.answer = json{{"a", entry("a", 1)}, {"b", entry("b", 0)}, {"c", entry("c", 3)}}.dump();
  auto zip = data->ExportData(user(), "json", req);
  ASSERT_TRUE(zip.has_value()) << zip.error().what();
  EXPECT_EQ(zip->extension, "zip");
  auto [names, c] = zip_of(slurp(*zip->file), "c.json");
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json", "c.json"}));
  EXPECT_EQ(json::parse(c).size(), 3u);
  EXPECT_EQ(files(), 1u);
  ASSERT_TRUE(zip->file->Close());

  // Three entries as XLSX: one workbook, a sheet per entry named by its key.
  auto book = data->ExportData(user(), "xlsx", req);
  ASSERT_TRUE(book.has_value()) << book.error().what();
  EXPECT_EQ(book->extension, "xlsx");
  auto [parts, workbook] = zip_of(slurp(*book->file), "xl/workbook.xml");
  for (const char* sheet : {R"(name="a")", R"(name="b")", R"(name="c")"})
    EXPECT_NE(workbook.find(sheet), std::string::npos) << sheet << " in " << workbook;
  ASSERT_TRUE(book->file->Close());

  // No entries: an empty stream, the format as extension.
  manager.answer = "{}";
  auto none = data->ExportData(user(), "xml", req);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->file);
  EXPECT_EQ(none->extension, "xml");
  EXPECT_EQ(files(), 0u);
}

TEST_F(DataExports, FailuresLeaveNothingAndTheServiceServesOn) {
  manager.answer = json{{"t", entry("a", 1)}}.dump();
  // A format without a writer: refused before the manager is asked.
  auto upper = data->ExportData(user(), "CSV", {});
  ASSERT_FALSE(upper.has_value());
  EXPECT_TRUE(upper.error().what().starts_with("export_service exportService ExportData no writer for the format"));
  EXPECT_EQ(manager.asked(), 0u);

  // A writer's failure: its name in the text; the entries written before are removed.
  json big = entry("a", 1);
  big["rows"][0]["c1"] = std::string(40000, 'x');  // past a workbook cell's bound
  manager.answer = json{{"a", entry("a", 1)}, {"b", big}}.dump();
  auto cell = data->ExportData(user(), "xlsx", {});
  ASSERT_FALSE(cell.has_value());
  EXPECT_TRUE(cell.error().what().starts_with("export_service exportService ExportData ExportExcel failed"))
      << cell.error().what();
  EXPECT_EQ(files(), 0u);

  // The manager failing, or answering something else.
  manager.status = 500;
  auto down = data->ExportData(user(), "csv", {});
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().what(),
            "export_service exportService ExportData GetDatasetData failed: GetDatasetData return status code: 500 "
            "Internal Server Error");
  manager.status = 200;
  manager.answer = R"({"t": {"rows": [{"c1": "a"}, )";
  auto cut = data->ExportData(user(), "csv", {});
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().what().starts_with("export_service exportService ExportData GetDatasetData failed"));
  EXPECT_EQ(files(), 0u);

  manager.answer = json{{"t", entry("a", 1)}}.dump();
  auto ok = data->ExportData(user(), "csv", {});
  ASSERT_TRUE(ok.has_value()) << ok.error().what();
  EXPECT_EQ(slurp(*ok->file), "Name;Value\na0;0,5\n");
}

}  // namespace
}  // namespace dashboard::internal::services::export_service
