/*
 * Checks the three log streams and the mapper adapter from the outside, through real files,
 * captured standard streams and a hook that records formatted lines. The first test follows the
 * start-up order: application log, system log before and after registration, then the audit log.
 * The others cover an application log without its file and the separation of the mapper's level
 * from the logger's.
 */
#include "manager/backend/internal/logs/logs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/backend/tools/logging/system-logger/system_logger.hpp"
#include "common/backend/tools/logging/writers.hpp"

namespace manager::internal::logs {
namespace {

namespace fs = std::filesystem;
using namespace tools::logging;

// The process id in the name keeps test processes running side by side out of each other's
// folders. Tests within one process reuse the path, which works because the destructor removes the
// folder.
struct TempDir {
  fs::path dir = fs::temp_directory_path() / ("kv-mlogs-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(dir); }
  ~TempDir() { fs::remove_all(dir); }
};

// A file that cannot be opened reads as "", so a missing log shows up as a failed search for its
// text.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Stands in for a delivery hook. It formats the entry with the entry's own logger, so lines hold
// the text that logger would write, and the level list decides which entries it is offered.
struct Capture : Hook {
  std::vector<Level> lv;
  std::vector<std::string> lines;
  explicit Capture(std::vector<Level> l) : lv(std::move(l)) {}
  std::vector<Level> levels() const override { return lv; }
  Status fire(Entry& e) override {
    auto s = e.logger->formatter()->format_entry(e);
    if (!s) return std::unexpected(s.error());
    lines.push_back(*s);
    return {};
  }
};

TEST(ManagerLogs, ApplicationSystemAndAuditStreams) {
  TempDir td;
  LogSettings s;
  s.log_file = (td.dir / "app" / "manager.log").string();
  s.system_log_file = (td.dir / "sys" / "system.log").string();
  // Number 3 is the warning level: the info line below must vanish and the warning must stay.
  s.log_level = 3;
  {
    fs::create_directories(td.dir / "app");
    // The older line proves that Initialize appends to an existing file rather than emptying it.
    std::ofstream(s.log_file) << "earlier\n";
  }
  auto made = Initialize(s);
  ASSERT_TRUE(made.file) << made.file.error().what();
  auto app_log = made.logger;
  ::testing::internal::CaptureStderr();
  app_log->info("dropped at level 3");
  app_log->warn("kept");
  ::testing::internal::GetCapturedStderr();
  std::string app = slurp(s.log_file);
  EXPECT_TRUE(app.starts_with("earlier\ntime=\"")) << app;
  EXPECT_NE(app.find("level=warning msg=kept\n"), std::string::npos) << app;
  EXPECT_EQ(app.find("dropped"), std::string::npos);

  // Before registration: file (and standard output) only, instance 0; the system log stays at info.
  ::testing::internal::CaptureStdout();
  auto system = std::make_shared<SystemLogs>(s, app_log);
  system->current()->info("service registry success");
  auto rabbit = std::make_shared<Capture>(all_levels());
  auto audit_hook = std::make_shared<Capture>(std::vector<Level>{Level::Audit});
  AuditLog audit(s, app_log);
  ::testing::internal::CaptureStderr();
  audit.Write(Ctx(), "Login");  // no audit logger yet: only the application log's warning
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(slurp(s.log_file).find("msg=\"audit logger is not ready, record of Login not written\""),
            std::string::npos);
  // The exchange hook joins after the first system line, which is why rabbit must end up with a
  // single line while the file holds both.
  system->Initialize({rabbit, audit_hook}, 77);
  system->line_logger()->InfoStr(Ctx(), "after registration");
  system->flush();  // the file and standard output are written on the log's own thread
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string sys = slurp(s.system_log_file);
  EXPECT_NE(sys.find("message=\"service registry success\" Datetime="), std::string::npos) << sys;
  EXPECT_NE(sys.find("instanceID=0 serviceName=manager serviceVersion=1.0.0\n"), std::string::npos) << sys;
  EXPECT_NE(sys.find("instanceID=77 serviceName=manager"), std::string::npos) << sys;
  // Both destinations get the same bytes from one writer. The comparison holds because flush() has
  // returned before either is read.
  EXPECT_EQ(out, sys);
  ASSERT_EQ(rabbit->lines.size(), 1u);
  EXPECT_NE(rabbit->lines[0].find("message=\"after registration\""), std::string::npos);
  // Handing the audit hook to SystemLogs attaches nothing: its Initialize reads just the system
  // hook.
  EXPECT_TRUE(audit_hook->lines.empty());

  audit.Initialize({rabbit, audit_hook}, 77);
  audit.Write(Ctx(), "DatasetUpdateData", {{"id", "3"}}, {{"userID", 1}, {"userLogin", "admin"}});
  audit.Write(Ctx(), "Login");
  // An action without an entry in ManagerTagsMap: the record must still arrive, with its tags
  // null.
  audit.Write(Ctx(), "SomethingElse");
  ASSERT_EQ(audit_hook->lines.size(), 3u);
  auto r0 = nlohmann::json::parse(audit_hook->lines[0]);
  EXPECT_EQ(r0["tags"], nlohmann::json::array({"UpdateData", "Dataset"}));
  EXPECT_EQ(r0["remote"], "127.0.0.1:6001");
  // Audit records carry the instance id as a JSON string, so it is compared with "77" and not with
  // 77.
  EXPECT_EQ(r0["instanceID"], "77");
  EXPECT_EQ(r0["userLogin"], "admin");
  EXPECT_EQ(nlohmann::json::parse(audit_hook->lines[1])["tags"], nlohmann::json::array({"User", "Login"}));
  EXPECT_TRUE(nlohmann::json::parse(audit_hook->lines[2])["tags"].is_null());
  EXPECT_EQ(rabbit->lines.size(), 1u);  // audit records never reach the system hooks
}

TEST(ManagerLogs, ALogFileThatCannotBeMadeLeavesStandardError) {
  TempDir td;
  // A plain file where a folder is needed makes the creation fail for any user, root included,
  // which removing permissions would not.
  std::ofstream(td.dir / "plain") << "";
  LogSettings s;
  s.log_file = (td.dir / "plain" / "manager.log").string();  // under a file: no folder can be made
  auto made = Initialize(s);
  ASSERT_FALSE(made.file);
  EXPECT_TRUE(made.file.error().what().starts_with("logs - Initialize MkdirAll failed")) << made.file.error().what();
  ASSERT_TRUE(made.logger);
  ::testing::internal::CaptureStderr();
  // The settings keep their default level 5, which lets debug lines through, so the line must
  // reach standard error without the file.
  made.logger->debug("still written");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("level=debug msg=\"still written\"\n"), std::string::npos) << err;
}

TEST(MapperLogger, LogModeKeepsItsLevelToItself) {
  auto app = new_logger();
  app->set_level(Level::Debug);
  // Discarding the output keeps the test quiet; hooks still fire, so cap sees what the logger
  // accepts.
  app->set_output(std::make_shared<DiscardWriter>());
  auto cap = std::make_shared<Capture>(all_levels());
  app->add_hook(cap);
  MapperLogger mapper(app);
  // At 1 even an error (2) is held back, so the first captured line must be the application's own.
  mapper.LogMode(1);  // silent mapper
  mapper.Error(tools::platform::Ctx(), "mapper {}", "error");
  EXPECT_EQ(app->level(), Level::Debug);  // the application log's own level is untouched
  app->info("other line");
  // At 3 the info line (4) is dropped and the warning (3) passes. With "other line" that makes the
  // two lines expected below.
  mapper.LogMode(3);
  mapper.Info(tools::platform::Ctx(), "mapper info");
  mapper.Warn(tools::platform::Ctx(), "mapper warn");
  ASSERT_EQ(cap->lines.size(), 2u);
  EXPECT_NE(cap->lines[0].find("other line"), std::string::npos);
  EXPECT_NE(cap->lines[1].find("mapper warn"), std::string::npos);
}

}  // namespace
}  // namespace manager::internal::logs
