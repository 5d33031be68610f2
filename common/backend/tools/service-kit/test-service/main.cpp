// A service of the kit's own, for its tests: a schema that is a marker file, a start-up that can be
// made slow, and two shut-down hooks of which the first can be made to hang.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/backend/tools/config/config_embedding.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"
#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/service-kit/service_main.hpp"

namespace {

namespace kit = tools::service_kit;
using tools::platform::Ctx;
using tools::platform::Status;

struct Config {
  tools::config::ConfigEmbedding embedding;
  std::string db;             // the schema marker file
  std::int64_t build_ms = 0;  // how long building the root takes
  std::int64_t hang_ms = 0;   // how long the first hook takes
  std::int64_t hook_limit_ms = 10000;
  std::int64_t total_limit_ms = 30000;
  bool serve_once = false;  // end the run as soon as it started
  bool fail_start = false;  // Start fails after its hooks are in
  bool fail_task = false;   // a task fails at once
  template <class V>
  void visit(V& v) {
    v("db", db);
    v("build_ms", build_ms);
    v("hang_ms", hang_ms);
    v("hook_limit_ms", hook_limit_ms);
    v("total_limit_ms", total_limit_ms);
    v("serve_once", serve_once);
    v("fail_start", fail_start);
    v("fail_task", fail_task);
  }
};

// The schema is a marker file: `migrate` writes it, `migrate --downgrade` removes it, a missing folder
// fails the check.
Status migrate(const Config& cfg, const kit::Invocation& inv) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!inv.downgrade.empty()) {
    fs::remove(cfg.db, ec);
  } else {
    std::ofstream(cfg.db) << "1.0.0.1\n";
  }
  if (!fs::exists(fs::path(cfg.db).parent_path())) return tools::platform::fail("migrate failed: no folder");
  return {};
}

tools::platform::Result<migrations::Fulfilment> check(const Config& cfg) {
  namespace fs = std::filesystem;
  if (!fs::exists(fs::path(cfg.db).parent_path())) return tools::platform::fail("checkDB open failed: no folder");
  return fs::exists(cfg.db) ? migrations::Fulfilment::Fulfilled : migrations::Fulfilment::Forthcoming;
}

class Root final : public kit::Service {
 public:
  Root(const Config& cfg, kit::Runtime& rt) : cfg_(cfg), rt_(rt) {}
  Status Start(kit::Run& run) override {
    auto& o = run.shutdown();
    o.hook_limit = std::chrono::milliseconds(cfg_.hook_limit_ms);
    o.total_limit = std::chrono::milliseconds(cfg_.total_limit_ms);
    o.before = [log = rt_.log](const std::string& name) { log->infof("stopping {}", name); };
    o.report = [log = rt_.log](const std::string& line) { log->error(line); };
    run.on_shutdown(1, "first", [this](const Ctx&) -> Status {
      // Deliberately deaf to its context: a hook that overruns.
      std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.hang_ms));
      rt_.log->info("first done");
      return {};
    });
    run.on_shutdown(2, "second", [this](const Ctx&) -> Status {
      rt_.log->info("second done");
      return {};
    });
    if (cfg_.fail_task) run.go([](const Ctx&) -> Status { return tools::platform::fail("task failed"); });
    if (cfg_.fail_start) return tools::platform::fail("cannot listen");
    rt_.log->info("serving");
    if (cfg_.serve_once) run.stop();
    return {};
  }

 private:
  const Config& cfg_;
  kit::Runtime& rt_;
};

}  // namespace

int main(int argc, char** argv) {
  kit::Spec<Config> spec;
  spec.cli.description = "kit test service";
  spec.cli.app_name = "kit-test-service";
  spec.cli.default_config_path = "/nonexistent/kit-test-service.json";
  spec.env_prefix = "kit_test";
  spec.make_log = [](Config&) {
    auto log = tools::logging::new_logger();
    log->set_formatter(std::make_shared<tools::logging::TextFormatter>());
    log->set_level(tools::logging::Level::Debug);
    return log;
  };
  kit::Database<Config> db;
  db.migrate = [](Config& cfg, kit::Runtime&, const kit::Invocation& inv, kit::Service*) { return migrate(cfg, inv); };
  db.check = [](Config& cfg, kit::Runtime&, kit::Service*) { return check(cfg); };
  db.refused = [](const std::string& reason) { return tools::platform::Error(reason).wrap("checkDB failed"); };
  spec.database = std::move(db);
  spec.on_signal = [](kit::Runtime& rt, int sig) { rt.log->infof("received signal {}", sig); };
  spec.build = [](Config& cfg, kit::Runtime& rt,
                  const kit::Invocation&) -> tools::platform::Result<std::unique_ptr<kit::Service>> {
    rt.log->info("building");
    std::this_thread::sleep_for(std::chrono::milliseconds(cfg.build_ms));
    return std::make_unique<Root>(cfg, rt);
  };
  // KIT_TEST_EXIT_ZERO: a service whose own exit status is always 0.
  spec.exit_status = [](kit::Runtime& rt, const kit::StopReport& r) {
    if (std::getenv("KIT_TEST_EXIT_ZERO") != nullptr) return 0;
    return kit::DefaultExitStatus(rt, r);
  };
  return kit::ServiceMain(argc, argv, spec);
}
