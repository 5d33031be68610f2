// Each service's `run` refuses settings it cannot serve with, before it opens anything: a line naming the
// setting and exit status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"

namespace {

namespace tt = tools::testing;

// Table-driven: one pass of the loop per case launches the real service binary and compares its
// exit status and text. In the renderer cases each entry supplies what the one before lacked: no
// host, then a host without a user, then both with "/" as the back URL, so the setting under test
// is the one left wrong.
TEST(StartChecks, RunRefusesUnreachableBackUrlsAndMissingInstallations) {
  tt::TempDir dir;
  // Handed to every service except logkeeper, which gets the directory itself as its repository
  // path.
  const std::string log = (dir.path() / "service.log").string();
  struct Case {
    std::string service;
    std::vector<std::pair<std::string, std::string>> env;
    std::string setting, reason;  // the fatal line names the setting, then its value and the reason
  };
  const std::string good_python =
      (tt::built_binary("manager").parent_path().parent_path() / "third/datashaper-venv/bin/python").string();
  // clang-format off
  const std::vector<Case> cases = {
      {"manager", {{"KESTROVANE_CORE_BACK_URL", "/"}, {"KESTROVANE_CORE_LOG_FILE", log},
                   {"KESTROVANE_CORE_SYSTEM_LOG_FILE", log}}, "config back_url", "is no address"},
      {"manager", {{"KESTROVANE_CORE_BACK_URL", "127.0.0.1:6001"}, {"KESTROVANE_CORE_LOG_FILE", log},
                   {"KESTROVANE_CORE_SYSTEM_LOG_FILE", log}}, "config back_url", "is no address"},
      {"logkeeper", {{"KESTROVANE_LOGKEEPER_MODULE_BACK_URL", "http://"},
                     {"KESTROVANE_LOGKEEPER_REPOSITORY_PATH", dir.path().string()}},
       "config module.back_url", "is no address"},
      {"notifications", {{"KESTROVANE_NOTIFICATIONS_MODULE_BACK_URL", "/"}, {"KESTROVANE_NOTIFICATIONS_LOG_PATH", log}},
       "config module.back_url", "is no address"},
      {"datashaper", {{"KESTROVANE_DATASHAPER_MODULE_BACK_URL", "datashaper:6008"},
                      {"KESTROVANE_DATASHAPER_LOG_PATH", log}},
       "config module.back_url", "is no address"},
      {"datashaper", {{"KESTROVANE_DATASHAPER_PY_SCRIPT_PYTHON_PATH", (dir.path() / "none/python").string()},
                      {"KESTROVANE_DATASHAPER_LOG_PATH", log}},
       "config py_script.python_path", "is no executable file"},
      {"datashaper", {{"KESTROVANE_DATASHAPER_PY_SCRIPT_PYTHON_PATH", dir.path().string()},
                      {"KESTROVANE_DATASHAPER_LOG_PATH", log}}, "config py_script.python_path", "is no executable file"},
      {"renderer", {{"KESTROVANE_RENDERER_LOG_PATH", log}}, "config rabbit_mq.host", "is empty"},
      {"renderer", {{"KESTROVANE_RENDERER_RABBIT_MQ_HOST", "127.0.0.1"}, {"KESTROVANE_RENDERER_LOG_PATH", log}},
       "config rabbit_mq.user", "is empty"},
      {"renderer", {{"KESTROVANE_RENDERER_MODULE_BACK_URL", "/"}, {"KESTROVANE_RENDERER_RABBIT_MQ_HOST", "127.0.0.1"},
                    {"KESTROVANE_RENDERER_RABBIT_MQ_USER", "guest"}, {"KESTROVANE_RENDERER_LOG_PATH", log}},
       "config module.back_url", "is no address"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Cases can share a label, as both manager ones do, so the text streamed by the checks below
    // is needed to tell them apart.
    SCOPED_TRACE(c.service + " " + c.setting);
    // If a case lists a variable twice, the map keeps the first value.
    std::map<std::string, std::string> extra(c.env.begin(), c.env.end());
    // Both manager cases expect the same words, so a line left in this file by the first would
    // satisfy the second. Removing a file that does not exist is no error here.
    std::filesystem::remove(log);
    auto r = tt::run_to_end({tt::built_binary(c.service).string(), "run"},
                            tt::environment_without("KESTROVANE_", extra), dir.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The message may land on either stream or in a log file, so all four are joined and searched
    // as one text.
    const std::string all = r.out + r.err + tt::slurp(log) + tt::slurp(dir.path() / "logkeeper" / "logkeeper.log");
    const auto at = all.find(c.setting);
    // Fatal, because the position is the starting point of the next search; a failure here also
    // ends the test before the remaining cases.
    ASSERT_NE(at, std::string::npos) << all;
    // Searching from the setting onwards means a reason printed only before it does not count.
    EXPECT_NE(all.find(c.reason, at), std::string::npos) << all;
  }
}

}  // namespace
