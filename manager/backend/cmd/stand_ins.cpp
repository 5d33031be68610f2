#include "manager/backend/cmd/stand_ins.hpp"

#include <condition_variable>
#include <mutex>

#include "common/backend/tools/db/dialect.hpp"
#include "common/backend/tools/db/sqlite/sqlite_conn.hpp"

namespace manager::cmd {

namespace {

class SqliteCacheEngine final : public CacheEngine {
 public:
  explicit SqliteCacheEngine(std::string dsn) : dsn_(std::move(dsn)) {}
  Status Drop(const std::string& table) override {
    std::lock_guard l(m_);
    if (!conn_) {
      auto c = ::tools::db::sqlite::SqliteConn::open(dsn_);
      if (!c) return ::tools::platform::fail_wrap(c.error(), "sqlite_handlers Drop Open failed");
      conn_ = std::move(*c);
    }
    if (table.empty()) return ::tools::platform::fail("sqlite_handlers Drop Exec failed: syntax error: empty table name");
    auto st = conn_->exec_script("DROP TABLE IF EXISTS " + ::tools::db::quote_ident(::tools::db::Dialect::Sqlite, table));
    if (!st) return ::tools::platform::fail_wrap(st.error(), "sqlite_handlers Drop Exec failed");
    return {};
  }

 private:
  std::string dsn_;
  std::mutex m_;
  std::unique_ptr<::tools::db::sqlite::SqliteConn> conn_;
};

class UnsupportedCacheEngine final : public CacheEngine {
 public:
  explicit UnsupportedCacheEngine(std::string type) : type_(std::move(type)) {}
  Status Drop(const std::string&) override {
    return ::tools::platform::fail("cache engine " + type_ + " is not available in this build");
  }

 private:
  std::string type_;
};

class NoPluginHost final : public PluginProcessManager {
 public:
  Status Get(const Ctx&, const std::string& name) override {
    return ::tools::platform::fail("ms_manager_service service Get Start failed: the plug-in host cannot start " + name);
  }
};

}  // namespace

std::unique_ptr<CacheEngine> NewCacheEngine(const std::string& cache_type, const std::string& cache_dsn) {
  if (cache_type == "sqlite") return std::make_unique<SqliteCacheEngine>(cache_dsn);
  return std::make_unique<UnsupportedCacheEngine>(cache_type);
}

std::unique_ptr<PluginProcessManager> NewPluginProcessManager() { return std::make_unique<NoPluginHost>(); }

Status SchedulerListen(const Ctx& ctx) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  while (!ctx.done()) ctx.wait_for(l, cv, std::chrono::hours(1), [] { return false; });
  return {};
}

}  // namespace manager::cmd
