#pragma once
// The three cache stores the manager runs on, each on a fresh database of its own (a SQLite file, a
// PostgreSQL database, a ClickHouse database), for tests that run built rules and check the rows they
// select. Header only, for tests.
//
//   CacheEngines caches;
//   caches.fill("c_rows", {{"k", ColumnType::Number}, {"col_1", ColumnType::Text}}, rows);
//   for (auto& e : caches.all()) EXPECT_EQ(CacheEngines::keys(e, rules), "1,3") << e.name;

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/db/clickhouse/ch_client.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"

namespace manager::internal::services::filter_builder::testing {

class CacheEngines {
 public:
  struct Opened {
    std::string name;
    std::unique_ptr<::cache_connector::EngineHandlersInterface> engine;
  };

  CacheEngines() {
    open("sqlite", lite_.path());
    open("postgres", pg_.url());
    ::tools::db::clickhouse::ChOptions o;
    o.url = ::tools::testing::clickhouse_url();
    auto admin = ::tools::db::clickhouse::ChClient::open(o);
    if (!admin) {
      ADD_FAILURE() << "clickhouse: " << admin.error().what();
      return;
    }
    ch_admin_ = std::move(*admin);
    if (auto made = ch_admin_->exec(::tools::platform::Ctx(), "CREATE DATABASE " + ch_name_); !made) {
      ADD_FAILURE() << "clickhouse: " << made.error().what();
      return;
    }
    open("clickhouse",
         fmt::format("clickhouse://default@127.0.0.1:{}/{}", ::tools::testing::clickhouse_http_port(), ch_name_));
  }
  ~CacheEngines() {
    for (auto& e : engines_) e.engine->Disconnect();
    engines_.clear();
    if (ch_admin_) (void)ch_admin_->exec(::tools::platform::Ctx(), "DROP DATABASE IF EXISTS " + ch_name_);
  }
  CacheEngines(const CacheEngines&) = delete;
  CacheEngines& operator=(const CacheEngines&) = delete;

  std::vector<Opened>& all() { return engines_; }
  // The PostgreSQL cache database (a source database for joins over a schema).
  ::tools::testing::PgDatabase& postgres() { return pg_; }

  // The collection with its rows on every engine.
  void fill(const std::string& collection, const std::vector<::cache_connector::common::Column>& columns,
            const std::vector<::cache_connector::common::RowMap>& rows) {
    for (auto& e : engines_) {
      auto made = e.engine->CreateCollection(::tools::testing::test_ctx(), collection, columns);
      ASSERT_TRUE(made) << e.name << ": " << made.error().what();
      auto copy = rows;
      auto put = e.engine->InsertMany(::tools::testing::test_ctx(), collection, copy);
      ASSERT_TRUE(put) << e.name << ": " << put.error().what();
    }
  }

  // One value as a plain text: numbers (however the engine delivers them) in their shortest decimal form,
  // booleans as 0/1, null as "null".
  static std::string cell(const ::cache_connector::common::Value& v) {
    using K = ::cache_connector::common::Value::Kind;
    switch (v.kind()) {
      case K::Null: return "null";
      case K::Bool: return v.get<bool>() ? "1" : "0";
      case K::Int: return std::to_string(v.get<std::int64_t>());
      case K::Float: return fmt::format("{}", v.get<double>());
      default: return v.text();
    }
  }

  // The rows rules select, each as its named cells joined by ":", the rows sorted and joined by ","; an
  // error's text when the engine refuses the rules.
  static std::string rows(Opened& e, const ::cache_connector::common::RuleGroup& rules,
                          const std::vector<std::string>& names) {
    auto got = e.engine->Aggregate(::tools::testing::test_ctx(), rules);
    if (!got) return "error: " + std::string(got.error().what());
    std::vector<std::string> lines;
    for (const auto& r : *got) {
      std::vector<std::string> cells;
      for (const auto& n : names) {
        auto it = r.find(n);
        cells.push_back(it == r.end() ? "<missing>" : cell(it->second));
      }
      lines.push_back(fmt::format("{}", fmt::join(cells, ":")));
    }
    std::sort(lines.begin(), lines.end());
    return fmt::format("{}", fmt::join(lines, ","));
  }

 private:
  void open(const std::string& name, const std::string& dsn) {
    auto e = ::cache_connector::CreateEngine(name, dsn, nullptr);
    if (!e) {
      ADD_FAILURE() << name << ": " << e.error().what();
      return;
    }
    engines_.push_back({name, std::move(*e)});
  }

  ::tools::testing::SqliteFile lite_;
  ::tools::testing::PgDatabase pg_;
  std::string ch_name_ = ::tools::testing::unique_name("kv_rules");
  std::unique_ptr<::tools::db::clickhouse::ChClient> ch_admin_;
  std::vector<Opened> engines_;
};

}  // namespace manager::internal::services::filter_builder::testing
