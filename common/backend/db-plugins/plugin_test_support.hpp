#pragma once
// Test helpers for the SQL plug-ins (the process, client and receiver are the source plug-ins' ones).
// Header-only; used by tests only.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/backend/source-plugins/plugin_test_support.hpp"

namespace db_plugins::testing {

using source_plugins::testing::CoreServer;
using source_plugins::testing::dial_when_listening;
using source_plugins::testing::eventually;
using source_plugins::testing::executable;
using source_plugins::testing::PluginProcess;
using source_plugins::testing::Receiver;

// The "port" field of working fields f made hostile: every operation that connects refuses it with the
// port error before anything is opened, and GetDSN writes it escaped, so no part of it becomes the
// connection string's path or parameters.
inline void ExpectPortFieldChecked(PluginProcess& p, std::vector<service::FieldValue> f) {
  auto port = std::find_if(f.begin(), f.end(), [](const auto& v) { return v.Name == "port"; });
  ASSERT_NE(port, f.end());
  const std::string good = port->Value;
  for (const std::string& bad :
       {good + "/postgres?application_name=", good + "?sslmode=disable", good + "/postgres", std::string("0"),
        std::string("65536"), std::string("-1"), std::string("54 32"), std::string("0x10")}) {
    port->Value = bad;
    auto st = p.call<std::string>("CheckConnection", service::MsTransportConnectRequest{f});
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().what().find("the port must be a number from 1 to 65535"), std::string::npos)
        << bad << ": " << st.error().what();
    auto cols = p.call<service::MsTransportGetColumnsResponse>(
        "GetColumns", service::MsTransportGetColumnsRequest{f, {{"sql", "select 1", {}}}});
    ASSERT_FALSE(cols) << bad;
    EXPECT_NE(cols.error().what().find("the port must be a number"), std::string::npos) << cols.error().what();
  }
  port->Value = good + "/postgres?application_name=";
  auto dsn = p.call<service::MsTransportGetDSNResponse>("GetDSN", service::MsTransportGetDSNRequest{f});
  ASSERT_TRUE(dsn);
  EXPECT_NE(dsn->DSN.find(good + "%2Fpostgres%3Fapplication_name%3D"), std::string::npos) << dsn->DSN;
}

}  // namespace db_plugins::testing
