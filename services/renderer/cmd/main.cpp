// The renderer: web pages to PNG or JPEG pictures through a headless browser.
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "services/renderer/cmd/app.hpp"
#include "services/renderer/internal/logger/logger.hpp"

namespace rd = services::renderer;

int main(int argc, char** argv) {
  services::datashaper::lifecycle::Terminator::BlockSignals();
  CLI::App app("renderer");
  app.require_subcommand(1);
  app.fallthrough();
  std::string config_path;
  app.add_option("--config", config_path, "Config path")->default_str(rd::config::kDefaultConfigPath);
  auto* run = app.add_subcommand("run", "Run application");
  std::string format;
  auto* echo = app.add_subcommand("echo", "echo config");
  echo->add_option("--format", format, "What format to use for output: env/yaml/json");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 1;
  }
  if (config_path.empty()) config_path = rd::config::kDefaultConfigPath;
  auto cfg = std::make_unique<rd::config::Config>();
  cfg->embedding.Init(config_path, *cfg, rd::config::kEnvPrefix);
  auto log = rd::logger::Initialize(cfg->log.lvl, cfg->log.path);
  if (!log) {
    fmt::print(stderr, "{}\n", log.error().what());
    return 1;
  }
  tools::logging::set_standard(*log);
  if (*echo) {
    fmt::print(stderr, "{}\n", cfg->embedding.Marshal(format));
    return 0;
  }
  if (!*run) return 1;
  const std::string& mode = cfg->http.mode;
  if (!mode.empty() && mode != "debug" && mode != "release" && mode != "test") {
    (*log)->fatalf("http mode unknown: {} (available mode: debug release test)", mode);
    return 1;
  }
  tools::platform::TimerService timers;
  int status;
  {
    rd::cmd::App a(*cfg, *log, timers);
    status = a.Run();
  }
  return status;
}
