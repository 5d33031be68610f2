/*
 * Runs CheckRun over a table of settings, where a row alters at most one field of a default Config
 * and says whether the result must pass.
 */
#include "dashboard/backend/config/config.hpp"

#include <gtest/gtest.h>

namespace dashboard::config {
namespace {

TEST(CheckRun, SettingsThatStopTheStart) {
  struct {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Config&);
    bool passes;
  } cases[] = {
      {"defaults", [](Config&) {}, true},
      {"empty mode is debug", [](Config& c) { c.log.mode = ""; }, true},
      {"test mode", [](Config& c) { c.log.mode = "test"; }, true},
      {"unknown mode", [](Config& c) { c.log.mode = "verbose"; }, false},
      {"other database kind", [](Config& c) { c.database.type = "mysql"; }, false},
      {"tile server not a URL", [](Config& c) { c.maps.tile_server_base_url = "tiles here"; }, false},
      {"tile server URL", [](Config& c) { c.maps.tile_server_base_url = "https://tiles.example/base"; }, true},
      {"no payload may wait", [](Config& c) { c.renderer.max_payloads = 0; }, false},
      {"negative payload bytes", [](Config& c) { c.renderer.max_payload_bytes = -1; }, false},
      {"no export worker", [](Config& c) { c.exports.workers = 0; }, false},
      {"no export may wait", [](Config& c) { c.exports.queue = 0; }, false},
      {"back address without a host", [](Config& c) { c.service.back_url = "/dashboard/"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh record per row keeps one row's change out of the next.
    Config cfg;
    c.change(cfg);
    // Only success or failure is compared, so a refusal by a different check would satisfy the row
    // too.
    EXPECT_EQ(static_cast<bool>(CheckRun(cfg)), c.passes) << c.name;
  }
}

}  // namespace
}  // namespace dashboard::config
