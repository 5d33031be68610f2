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

class WebHarness {
 public:
  WebHarness(const std::string& name, const Env& env)
      : env_(set(env)),
        plugin_(name),
        receiver_(std::make_shared<Receiver>(core_dir_.file("CORE.sock"))),
        core_(receiver_) {}

  bool ok() const { return plugin_.ok(); }
  PluginProcess& plugin() { return plugin_; }
  Receiver& receiver() { return *receiver_; }

  template <class Reply, class Arg>
  tools::platform::Result<Reply> call(const std::string& method, const Arg& arg) {
    return plugin_.call<Reply>(method, arg);
  }
  service::MsTransportLoadDataRequest request(std::vector<service::FieldValue> connect,
                                              std::vector<service::FieldValue> query,
                                              std::vector<service::ColumnInfo> columns, int64_t limit,
                                              const std::string& token) const {
    auto r = core_.load_with(std::move(connect), std::move(query), limit);
    r.Columns = std::move(columns);
    r.Token = token;
    return r;
  }
  tools::platform::Status start(const service::MsTransportLoadDataRequest& r) {
    auto st = plugin_.call<std::string>("LoadData", r);
    if (!st) return tools::platform::fail(st.error());
    return {};
  }
  std::vector<service::CoreTransportPushDataRequest> chunks(const std::string& token) {
    std::lock_guard l(receiver_->mu);
    std::vector<service::CoreTransportPushDataRequest> out;
    for (const auto& c : receiver_->chunks)
      if (c.Token == token) out.push_back(c);
    return out;
  }
  // Waits (bounded) for the load's last chunk, Complete or carrying Error, and answers all its chunks.
  std::vector<service::CoreTransportPushDataRequest> until_end(const std::string& token) {
    std::vector<service::CoreTransportPushDataRequest> got;
    (void)eventually([&] {
      got = chunks(token);
      return !got.empty() && (got.back().Complete || got.back().Error);
    });
    return got;
  }

 private:
  static std::vector<std::unique_ptr<tools::testing::ScopedEnv>> set(const Env& env) {
    std::vector<std::unique_ptr<tools::testing::ScopedEnv>> out;
    for (const auto& [k, v] : env) out.push_back(std::make_unique<tools::testing::ScopedEnv>(k, v.c_str()));
    return out;
  }
  std::vector<std::unique_ptr<tools::testing::ScopedEnv>> env_;
  PluginProcess plugin_;
  service::test_plugin::TempDir core_dir_;
  std::shared_ptr<Receiver> receiver_;
  CoreServer core_;
};

inline std::vector<std::size_t> sizes_of(const std::vector<service::CoreTransportPushDataRequest>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(c.Rows.size());
  return out;
}

}  // namespace source_plugins::testing
