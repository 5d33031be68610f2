// The instance loggers of the composition root: audit records and system lines exist from the start
// under instance 0, and carry the gateway's identifier once the registration succeeded.
#include <gtest/gtest.h>

#include <mutex>

#include "dashboard/backend/cmd/app.hpp"
#include "common/backend/tools/logging/writers.hpp"

namespace dashboard::cmd {
namespace {

struct Capture : tools::logging::Hook {
  explicit Capture(std::vector<tools::logging::Level> l) : levels_(std::move(l)) {}
  std::vector<tools::logging::Level> levels() const override { return levels_; }
  tools::platform::Status fire(tools::logging::Entry& e) override {
    std::lock_guard lk(m);
    entries.push_back(e.data);
    return {};
  }
  std::vector<tools::logging::Level> levels_;
  std::mutex m;
  std::vector<tools::logging::Fields> entries;
};

TEST(InstanceLoggers, AuditAndSystemLinesBeforeAndAfterTheRegistration) {
  auto audit = std::make_shared<Capture>(std::vector<tools::logging::Level>{tools::logging::Level::Audit});
  auto system = std::make_shared<Capture>(tools::logging::all_levels());
  InstanceLoggers loggers(std::vector<std::shared_ptr<tools::logging::Hook>>{system},
                          std::vector<std::shared_ptr<tools::logging::Hook>>{audit}, "127.0.0.1:6002");
  loggers.audit().WithFields({{"userLogin", "ann"}}).Log("ProjectCreate");
  loggers.system()->InfoStr(tools::platform::Ctx(), "before");
  loggers.set_instance(77);
  loggers.audit().Log("ProjectDelete");
  loggers.system()->InfoStr(tools::platform::Ctx(), "after");

  ASSERT_EQ(audit->entries.size(), 2u);
  EXPECT_EQ(audit->entries[0]["instanceID"], "0");
  EXPECT_EQ(audit->entries[0]["userLogin"], "ann");
  EXPECT_EQ(audit->entries[0]["remote"], "127.0.0.1:6002");
  EXPECT_EQ(audit->entries[0]["serviceName"], "dashboard");
  EXPECT_EQ(audit->entries[1]["instanceID"], "77");
  ASSERT_EQ(system->entries.size(), 2u);
  EXPECT_EQ(system->entries[0]["instanceID"], "0");
  EXPECT_EQ(system->entries[1]["instanceID"], "77");
}

}  // namespace
}  // namespace dashboard::cmd
