#include "manager/backend/cmd/stand_ins.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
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

class RefusingPushHandlers final : public ::service::CoreHandlers {
 public:
  ::tools::platform::Result<bool> PushData(::service::CoreTransportPushDataRequest) override {
    return ::tools::platform::fail("push refused: no load is waiting for pushed rows");
  }
};

}  // namespace

std::shared_ptr<::service::CoreHandlers> NewRefusingPushHandlers() { return std::make_shared<RefusingPushHandlers>(); }

void RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sun.sun_path)) return;
  std::memcpy(sun.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) == 0;
  ::close(fd);
  if (!answered) ::unlink(path.c_str());
}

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
