#pragma once
// Test helpers for the web plug-ins: the plug-in started as the manager starts it, with variables of its
// environment set for it (the service's address pointed at a fake, short bounds), and a push receiver.
// Header-only; used by tests only.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/backend/source-plugins/plugin_test_support.hpp"
#include "common/backend/tools/testing/env.hpp"

namespace source_plugins::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

namespace detail {
// Variables of the plug-in's environment, set before it starts and restored after it.
struct EnvSet {
  explicit EnvSet(const Env& env) {
    for (const auto& [k, v] : env) vars.push_back(std::make_unique<tools::testing::ScopedEnv>(k, v.c_str()));
  }
  std::vector<std::unique_ptr<tools::testing::ScopedEnv>> vars;
};
}  // namespace detail

class WebHarness : private detail::EnvSet, public PluginHarness {
 public:
  WebHarness(const std::string& name, const Env& env) : detail::EnvSet(env), PluginHarness(name) {}
};

}  // namespace source_plugins::testing
