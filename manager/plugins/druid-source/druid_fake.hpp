#pragma once
// A Druid broker on loopback for the tests and the benchmark of druid-source: GET /status with Basic
// authentication, POST /druid/v2/sql answering the header object for a columns query and the rows as a
// chunked JSON list for a load. The query text picks the answer:
//   "bad"        400 (bad SQL)          "element"  a list element that is no object
//   "otherform"  a TIMESTAMP of another form    "cut"  the list cut off mid-answer
//   "rows=N"     N rows (else 3)        "stall"    the head, then nothing for a long while
//   "deny"       401                    "busy"     429
// Each row: ts (TIMESTAMP), tz (TIMESTAMPTZ), day (DATE), name (VARCHAR), n (BIGINT), and in "wide" queries
// ten columns c0..c9 of ~20 bytes each.

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/encoding/base64.hpp"
#include "common/backend/tools/http/stream.hpp"
#include "common/backend/tools/http/test_server.hpp"

namespace druid_source::testing {

class DruidFake {
 public:
  DruidFake() {
    e_.GET("/status", [this](tools::http::Context& c) {
      ++status_calls;
      if (!authorized(c)) return c.text(401, "unauthorized");
      if (status_failures.load() > 0) {
        --status_failures;
        return c.text(503, "starting");
      }
      c.json(200, {{"version", "27.0.0"}});
    });
    e_.POST("/druid/v2/sql", [this](tools::http::Context& c) { sql(c); });
    server_ = std::make_unique<tools::http::testing::TestServer>(e_);
  }
  std::string host() const { return "127.0.0.1"; }
  std::string port() const { return std::to_string(server_->server.port()); }
  std::vector<nlohmann::json> bodies() {
    std::lock_guard l(mu_);
    return bodies_;
  }

  std::string login = "druid";
  std::string password = "secret";
  std::atomic<int> status_failures{0};
  std::atomic<int> status_calls{0};

  // One row of a load answer as the broker writes it.
  static std::string row(std::size_t i, bool wide) {
    if (wide) {
      std::string r = "{";
      for (int c = 0; c < 10; ++c)
        r += (c ? "," : "") + std::string("\"c") + std::to_string(c) + "\":\"v" + std::to_string(i % 997) +
             "-abcdefghijk\"";
      return r + "}";
    }
    return R"({"ts":"2023-05-01T10:20:30.123Z","tz":"2023-05-01T10:20:30.123Z","day":"2023-05-01","name":"n)" +
           std::to_string(i) + R"(","n":)" + std::to_string(i) + "}";
  }

 private:
  bool authorized(tools::http::Context& c) const {
    return std::string(c.header("Authorization")) == "Basic " + tools::encoding::Base64Encode(login + ":" + password);
  }
  void sql(tools::http::Context& c) {
    if (!authorized(c)) return c.text(401, "unauthorized");
    auto body = nlohmann::json::parse(c.body(), nullptr, false);
    {
      std::lock_guard l(mu_);
      bodies_.push_back(body);
    }
    const std::string q = body.value("query", "");
    if (q.find("bad") != std::string::npos) return c.text(400, R"({"error":"Plan validation failed"})");
    if (q.find("deny") != std::string::npos) return c.text(401, "unauthorized");
    if (q.find("busy") != std::string::npos) return c.text(429, "too many requests");
    if (body.value("header", false)) {
      // Members in an order of their own, not sorted.
      return c.text(200, R"([{"ts":{"type":"LONG","sqlType":"timestamp"},"tz":{"type":"LONG","sqlType":"TIMESTAMPTZ"},)"
                         R"("day":{"type":"LONG","sqlType":"DATE"},"name":{"type":"STRING","sqlType":"VARCHAR"},)"
                         R"("n":{"type":"LONG","sqlType":"bigint"}}])");
    }
    std::size_t rows = 3;
    if (auto p = q.find("rows="); p != std::string::npos) rows = std::stoul(q.substr(p + 5));
    const bool wide = q.find("wide") != std::string::npos;
    auto s = c.stream();
    s.start(200, {{"Content-Type", "application/json"}});
    if (q.find("stall") != std::string::npos) {
      s.write("[");
      std::this_thread::sleep_for(std::chrono::seconds(2));
      return s.abort();
    }
    std::string piece = "[";
    for (std::size_t i = 0; i < rows; ++i) {
      if (i) piece += ",";
      piece += row(i, wide);
      if (piece.size() > 60'000) {
        if (!s.write(std::move(piece))) return;
        piece.clear();
      }
    }
    if (q.find("element") != std::string::npos) piece += rows ? ",42" : "42";
    if (q.find("otherform") != std::string::npos)
      piece += std::string(rows ? "," : "") + R"({"ts":"2023-05-01 10:20:30"})";
    if (q.find("nullts") != std::string::npos) piece += std::string(rows ? "," : "") + R"({"ts":null,"n":1})";
    if (q.find("cut") != std::string::npos) {
      s.write(piece + R"(,{"ts":"2023-)");
      return s.abort();
    }
    s.write(piece + "]");
    s.finish();
  }

  tools::http::Engine e_;
  std::unique_ptr<tools::http::testing::TestServer> server_;
  std::mutex mu_;
  std::vector<nlohmann::json> bodies_;
};

}  // namespace druid_source::testing
