#pragma once
// The versioned schema-migration runner. It records in the database itself which migrations have run:
//   migrations (id NUMERIC primary key, rank BIGINT, type TEXT, version TEXT, description TEXT,
//               registered_on TIMESTAMPTZ, executed_on TIMESTAMPTZ, checksum TEXT, state TEXT)
//   version    (version TEXT)  -- at most one row, the saved schema version; empty = 0.0.0.0
// A stored row's id is the FNV-1a 32-bit hash of the kind text followed by the version text.
//
//   migrations::Runner runner(conn, *migrations::Version::parse("1.7.0.1"));
//   for (auto& m : list) KV_CHECK(runner.register_migration(std::move(m)));
//   const auto ctx = tools::platform::Ctx().with_timeout(migrations::kRunTimeout);
//   KV_CHECK(runner.migrate(ctx));        // applies the missing migrations in version order
//   auto answer = runner.check(ctx);      // Fulfilment::Fulfilled or one of three reasons
//
// Each migration runs in a transaction of its own on the runner's connection; the bookkeeping updates
// are separate statements. migrate() and downgrade() hold the run lock (lock.hpp) for the whole run, so
// runs from several processes on one database follow one another; a caller that must keep the lock
// across further steps takes it first with lock(). Every statement of a run, the steps' own included, runs
// under the context the run was given.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/migrations/lock.hpp"
#include "common/backend/migrations/migration.hpp"
#include "common/backend/migrations/version.hpp"

namespace migrations {

// FNV-1a, 32 bits.
std::uint32_t fnv1a32(std::string_view data);

// The stored id of a migration: fnv1a32(kind + version).
std::uint32_t stored_id(Kind kind, const Version& v);
// The identifier used for matching and double registration: fnv1a32(version + kind).
std::uint32_t identifier(Kind kind, const Version& v);

enum class Fulfilment { Fulfilled, Forthcoming, Failed, TargetBehind };

// The text of a reason ("found not completed forthcoming migrations, consider migrating", ...); the
// empty text for Fulfilled.
std::string_view fulfilment_text(Fulfilment f);

// State texts of a stored row.
inline constexpr std::string_view kRegistered = "registered";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kFailure = "failure";
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kUndone = "undone";
inline constexpr std::string_view kNotFound = "not found";

// One log line without its time prefix; the runner adds "YYYY/MM/DD hh:mm:ss " (local time).
using LogFn = std::function<void(const std::string& line)>;

// The bound a service's start-up puts on one migration run (data steps rewrite whole tables).
inline constexpr std::chrono::hours kRunTimeout{1};

class Runner {
 public:
  // conn must outlive the runner. Without a log function, lines go to standard error.
  Runner(tools::db::Conn& conn, Version target, LogFn log = {});

  const Version& target() const { return target_; }

  // Fails with "Migration with same identifier twice. Type: %s. Identifier: %d" for a second migration
  // of the same kind and version, and "version parse failed" for a version that does not parse.
  Status register_migration(Migration m);

  // Creates the bookkeeping tables when missing, stores rows for new migrations and applies the planned
  // ones. A failing migration is rolled back, its row set to "failure", and the run ends with its error.
  Status migrate(const tools::platform::Ctx& ctx);
  // Undoes the applied versioned migrations above the target, highest first. The target must be the
  // version of a registered migration or the start a.b.c.0 of a release that has some: any other fails,
  // naming the known versions, before anything changes.
  Status downgrade(const tools::platform::Ctx& ctx);
  // Takes the run lock on the runner's connection; while the returned lock is held, migrate() and
  // downgrade() do not take it again.
  Result<RunLock> lock(const tools::platform::Ctx& ctx);
  // Whether the database holds the registered list completely, up to the target.
  Result<Fulfilment> check(const tools::platform::Ctx& ctx);

 private:
  struct Entry {
    Migration m;
    Version v;
  };
  struct Row;

  void log(const std::string& line) const;
  Result<bool> table_exists(const tools::platform::Ctx& ctx, std::string_view name);
  Result<std::vector<Row>> read_rows(const tools::platform::Ctx& ctx, bool descending);
  Status store_new_rows(const tools::platform::Ctx& ctx);
  Result<Version> saved_version(const tools::platform::Ctx& ctx);
  Status save_version(const tools::platform::Ctx& ctx, const Version& v);
  Status set_state(const tools::platform::Ctx& ctx, const Row& row, std::string_view state, bool executed,
                   const std::string& checksum);
  const Entry* find(Kind kind, const Version& v) const;
  Status run_step(const tools::platform::Ctx& ctx, const Step& step);
  Status migrate_locked(const tools::platform::Ctx& ctx);
  Status downgrade_locked(const tools::platform::Ctx& ctx);
  Result<std::optional<RunLock>> lock_for_run(const tools::platform::Ctx& ctx);

  tools::db::Conn& conn_;
  Version target_;
  LogFn log_;
  std::vector<Entry> entries_;
  // The lock taken through lock(), while it lives.
  std::weak_ptr<const bool> caller_lock_;
};

}  // namespace migrations
