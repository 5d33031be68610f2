#pragma once
// Test helpers for the file plug-ins: the plug-in started as the manager starts it, with an upload folder of
// its own, a push receiver, and the frame's contract checked over a plug-in given a way to write a file of
// n rows. Header-only; used by tests only.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/service/ms_server.hpp"
#include "common/backend/source-plugins/load.hpp"
#include "common/backend/source-plugins/plugin_test_support.hpp"
#include "common/backend/source-plugins/upload_file.hpp"
#include "common/backend/tools/testing/env.hpp"

namespace source_plugins::testing {

namespace detail {
// The upload folder, named to the plug-in in its environment before it starts.
struct UploadFolder {
  UploadFolder() : env(kUploadFolderEnv, dir.path().c_str()) {}
  service::test_plugin::TempDir dir;
  tools::testing::ScopedEnv env;
};
}  // namespace detail

class FileSourceHarness : private detail::UploadFolder, public PluginHarness {
 public:
  explicit FileSourceHarness(const std::string& name) : PluginHarness(name) {}

  const std::string& uploads() const { return dir.path(); }
  // A path inside the upload folder.
  std::string upload(const std::string& name) const { return dir.file(name); }

  tools::platform::Result<service::MsTransportGetColumnsResponse> columns(const std::string& file) {
    return call<service::MsTransportGetColumnsResponse>(
        "GetColumns", service::MsTransportGetColumnsRequest{{}, {{"file", file, {}}}});
  }
  using PluginHarness::request;
  service::MsTransportLoadDataRequest request(const std::string& file, std::vector<service::ColumnInfo> columns,
                                              int64_t limit, const std::string& token) const {
    return request({}, {{"file", file, {}}}, std::move(columns), limit, token);
  }
  // Loads the file and waits for its end.
  std::vector<service::CoreTransportPushDataRequest> load(const std::string& file,
                                                          std::vector<service::ColumnInfo> columns, int64_t limit,
                                                          const std::string& token) {
    auto st = start(request(file, std::move(columns), limit, token));
    EXPECT_TRUE(st) << st.error().what();
    if (!st) return {};
    return until_end(token);
  }
};

// Writes a file of n rows into the folder and answers its path; `columns` are the load's columns for it.
using MakeFile = std::function<std::string(const std::string& folder, int rows)>;

// The frame's contract over one file plug-in: chunking by Limit (below 1 reading as 1000), the Complete
// last chunk, a stop answer ending the load, two loads at once, the runtime's default for what a file
// plug-in does not offer, the self-description, and the command line.
inline void ExpectFrameContract(const std::string& name, const MakeFile& make,
                                const std::vector<service::ColumnInfo>& columns,
                                const service::MsTransportInfoResponse& want_info) {
  FileSourceHarness h(name);
  ASSERT_TRUE(h.ok());
  struct Case {
    int rows;
    int64_t limit;
    std::vector<std::size_t> want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {2500, 1000, {1000, 1000, 500}},
      {2000, 1000, {1000, 1000, 0}},
      {0, 1000, {0}},
      {2500, 0, {1000, 1000, 500}},
  };
  // clang-format on
  std::map<int, std::string> files;
  for (int rows : {0, 2000, 2500, 5000}) files[rows] = make(h.uploads(), rows);
  int n = 0;
  for (const auto& c : cases) {
    const std::string token = "t" + std::to_string(++n);
    auto got = h.load(files[c.rows], columns, c.limit, token);
    EXPECT_EQ(chunk_sizes(got), c.want) << name << " " << c.rows << "/" << c.limit;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Complete, i + 1 == got.size()) << name << " " << c.rows;
      EXPECT_FALSE(got[i].Error) << *got[i].Error;
      EXPECT_FALSE(got[i].ProgressCurrent || got[i].ProgressTotal);
    }
  }
  // A stop answer to the first chunk: nothing more of that load. A load started after it and seen to its
  // end shows the first one had its chance to push more.
  {
    std::lock_guard l(h.receiver().mu);
    h.receiver().stop_at = static_cast<int>(h.receiver().chunks.size()) + 1;
  }
  ASSERT_TRUE(h.start(h.request(files[5000], columns, 1000, "stopped")));
  ASSERT_TRUE(eventually([&] { return !h.chunks("stopped").empty(); }));
  EXPECT_EQ(chunk_sizes(h.load(files[2500], columns, 1000, "after-stop")), (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(chunk_sizes(h.chunks("stopped")), std::vector<std::size_t>{1000});
  // Two loads at once, over the plug-in's one connection to the manager.
  ASSERT_TRUE(h.start(h.request(files[2500], columns, 1000, "a")));
  ASSERT_TRUE(h.start(h.request(files[2500], columns, 1000, "b")));
  EXPECT_EQ(chunk_sizes(h.until_end("a")), (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(chunk_sizes(h.until_end("b")), (std::vector<std::size_t>{1000, 1000, 500}));
  // What a file plug-in does not offer answers the runtime's default, and serving goes on.
  auto list =
      h.plugin().call<service::MsTransportDatasetListResponse>("DatasetList", service::MsTransportDatasetListRequest{});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().what(), service::kPanicRecovery);
  auto rows = h.plugin().call<service::MsTransportGetRowsResponse>("GetRows", service::MsTransportGetRowsRequest{});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().what(), service::kPanicRecovery);
  auto info = h.plugin().call<service::MsTransportInfoResponse>("Info", std::string());
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ(*info, want_info);
  EXPECT_NE(h.plugin().log().find("panic recovered: "), std::string::npos);
  // Without "run" the program ends with status 1.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"serve"}, {"--name", name}}) {
    std::vector<std::string> argv{executable(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    service::test_plugin::TempDir dir;
    service::test_plugin::Child child(argv, dir.file("stderr"));
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 1) << name;
  }
}

}  // namespace source_plugins::testing
