/*
 * Supports the migration steps with a component service that refuses all work, a dated printer,
 * and a clean-up that postpones file deletion. Files are staged under a migration's kind and
 * version, and settle later deletes those whose migration is recorded as successful. A mutex
 * guards the staged list.
 */
#include "dashboard/backend/internal/migrations/default_components.hpp"

#include "common/backend/migrations/runner.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace dashboard::internal::migrations {
namespace {

class Unavailable final : public DefaultComponents {
 public:
  ::tools::platform::Status install(::migrations::Tx&, const std::string& path) override {
    // Both methods fail with the package path, so a step needing components reports an error
    // instead of seeming to succeed.
    return std::unexpected(
        ::tools::platform::Error("default components: component service unavailable, package " + path));
  }
  ::tools::platform::Result<ComponentUpdate> update(::migrations::Tx&, const std::string& path, std::int64_t,
                                                    bool) override {
    return std::unexpected(
        ::tools::platform::Error("default components: component service unavailable, package " + path));
  }
};

}  // namespace

std::shared_ptr<DefaultComponents> unavailable_default_components() { return std::make_shared<Unavailable>(); }

void print_dated_line(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The format yields 19 characters for a four-digit year, such as 2024/01/02 03:04:05, plus the
  // terminator.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

}  // namespace dashboard::internal::migrations

namespace dashboard::internal::migrations {

void StorageCleanup::stage(::migrations::Kind kind, const std::string& version, std::vector<std::string> files) {
  if (files.empty()) return;
  std::lock_guard lock(mu_);
  staged_.push_back({kind, version, std::move(files)});
}

::tools::platform::Status StorageCleanup::settle(const ::tools::platform::Ctx& ctx, ::tools::db::Conn& conn) {
  std::vector<Staged> staged;
  {
    // Swapping empties the shared list under a brief lock, so queries and deletions run without
    // blocking stage. Each entry is therefore taken by one settle call only.
    std::lock_guard lock(mu_);
    staged.swap(staged_);
  }
  ::tools::platform::Status first;
  for (const auto& s : staged) {
    auto rs = conn.query(ctx, "SELECT state FROM migrations WHERE type = ? AND version = ?",
                         {std::string(::migrations::kind_text(s.kind)), s.version});
    if (!rs) return std::unexpected(rs.error());
    // A missing row, a null state or any state but success counts as not committed, and the files
    // are kept.
    const bool committed =
        !rs->rows.empty() && rs->rows.front().get<std::string>("state").value_or("") == ::migrations::kSuccess;
    if (!committed) continue;
    for (const auto& f : s.files) {
      // A failed deletion does not stop the others; first still holds success until the first
      // error, which is the one returned.
      if (auto st = delete_(ctx, f); !st && first) first = st;
    }
  }
  return first;
}

}  // namespace dashboard::internal::migrations
