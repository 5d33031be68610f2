/*
 * Moves a database up or down to the target version by running registered migrations and recording
 * the outcome in the tables migrations and version. Migrations are registered first; migrate or
 * downgrade then takes the run lock, unless the caller holds one from lock(), stores rows for new
 * entries, builds a plan from the stored rows and works through it. Rows and entries are matched
 * by kind and version. State and saved version are written after each step, so a run that stops
 * halfway leaves a record of what was done. check compares the same data without writing or
 * locking.
 */
#include "common/backend/migrations/runner.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>

#include <fmt/format.h>

namespace migrations {

using tools::platform::fail;
using tools::platform::fail_wrap;

std::string_view kind_text(Kind k) {
  switch (k) {
    case Kind::Baseline: return "baseline";
    case Kind::Versioned: return "versioned";
    case Kind::Repeatable: return "repeatable";
  }
  return "versioned";
}

namespace {

// The inverse of kind_text. Unknown text gives nullopt, which equals no entry's kind, so such a
// row is read but not planned.
std::optional<Kind> kind_from_text(std::string_view s) {
  if (s == "baseline") return Kind::Baseline;
  if (s == "versioned") return Kind::Versioned;
  if (s == "repeatable") return Kind::Repeatable;
  return std::nullopt;
}

constexpr std::string_view kCreateMigrations =
    "CREATE TABLE IF NOT EXISTS migrations (id NUMERIC PRIMARY KEY, rank BIGINT, type TEXT, version TEXT, "
    "description TEXT, registered_on TIMESTAMPTZ, executed_on TIMESTAMPTZ, checksum TEXT, state TEXT)";
constexpr std::string_view kCreateVersion = "CREATE TABLE IF NOT EXISTS version (version TEXT)";

}  // namespace

// FNV-1a with 32 bits. Its results are stored as row ids, so the constants and the byte order of
// the input have to stay as they are. Reading bytes as unsigned keeps those from 0x80 up from
// being sign-extended.
std::uint32_t fnv1a32(std::string_view data) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::uint32_t stored_id(Kind kind, const Version& v) { return fnv1a32(std::string(kind_text(kind)) + v.text()); }
std::uint32_t identifier(Kind kind, const Version& v) { return fnv1a32(v.text() + std::string(kind_text(kind))); }

std::string_view fulfilment_text(Fulfilment f) {
  switch (f) {
    case Fulfilment::Fulfilled: return "";
    case Fulfilment::Forthcoming: return "found not completed forthcoming migrations, consider migrating";
    case Fulfilment::Failed: return "found failed migrations, consider fixing your db";
    case Fulfilment::TargetBehind: return "target version falls behind migrations, consider raising target version";
  }
  return "";
}

// One stored row of the migrations table.
struct Runner::Row {
  std::int64_t id = 0;
  std::int64_t rank = 0;
  std::string type;
  std::optional<Kind> kind;
  std::string version_text;
  Version version;
  std::string state;
  std::string checksum;
};

Runner::Runner(tools::db::Conn& conn, Version target, LogFn log) : conn_(conn), target_(target), log_(std::move(log)) {}

void Runner::log(const std::string& line) const {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string full = stamp + line;
  if (log_) {
    log_(full);
  } else {
    std::fputs(full.c_str(), stderr);
    // Some messages already end in a newline, so one is added to stderr only when it is missing. A
    // log_ callback gets the text as it was passed, with the time stamp in front.
    if (full.empty() || full.back() != '\n') std::fputc('\n', stderr);
  }
}

Status Runner::register_migration(Migration m) {
  auto v = Version::parse(m.version);
  if (!v) return fail_wrap(v.error(), fmt::format("migrations Runner register_migration {}", m.version));
  std::uint32_t id = identifier(m.kind, *v);
  for (const auto& e : entries_) {
    // The kind is part of the hash, so a baseline and a versioned migration may share a version,
    // while two of the same kind may not.
    if (identifier(e.m.kind, e.v) == id) {
      return fail(fmt::format("Migration with same identifier twice. Type: {}. Identifier: {}", kind_text(m.kind), id));
    }
  }
  m.version = v->text();
  entries_.push_back(Entry{std::move(m), *v});
  return {};
}

const Runner::Entry* Runner::find(Kind kind, const Version& v) const {
  for (const auto& e : entries_) {
    if (e.m.kind == kind && e.v == v) return &e;
  }
  return nullptr;
}

Result<bool> Runner::table_exists(const tools::platform::Ctx& ctx, std::string_view name) {
  // Limiting the search to current_schema() keeps a table of the same name in another schema from
  // counting.
  auto r = conn_.query_row(
      ctx,
      "SELECT count(*) AS n FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = ?",
      {std::string(name)});
  if (!r) return fail_wrap(r.error(), "migrations Runner table_exists failed");
  auto n = r->get<std::int64_t>("n");
  if (!n) return fail_wrap(n.error(), "migrations Runner table_exists failed");
  return *n > 0;
}

Result<std::vector<Runner::Row>> Runner::read_rows(const tools::platform::Ctx& ctx, bool descending) {
  // The id column is NUMERIC, and the cast lets it be read as a 64-bit integer. One row with an
  // unreadable value or version fails the whole read, so no plan is built from part of the table.
  auto rs =
      conn_.query(ctx, descending ? "SELECT id::bigint AS id, rank, type, version, state, checksum FROM migrations "
                                    "ORDER BY rank DESC"
                                  : "SELECT id::bigint AS id, rank, type, version, state, checksum FROM migrations "
                                    "ORDER BY rank ASC");
  if (!rs) return fail_wrap(rs.error(), "migrations Runner read rows failed");
  std::vector<Row> rows;
  for (const auto& r : rs->rows) {
    Row row;
    row.id = KV_TRY_WRAP(r.get<std::int64_t>("id"), "migrations Runner read rows failed");
    row.rank = KV_TRY_WRAP(r.get_opt<std::int64_t>("rank"), "migrations Runner read rows failed").value_or(0);
    row.type = KV_TRY_WRAP(r.get_opt<std::string>("type"), "migrations Runner read rows failed").value_or("");
    row.kind = kind_from_text(row.type);
    row.version_text =
        KV_TRY_WRAP(r.get_opt<std::string>("version"), "migrations Runner read rows failed").value_or("");
    row.version = KV_TRY_WRAP(Version::parse(row.version_text),
                              fmt::format("migrations Runner read rows: stored version {:?}", row.version_text));
    row.state = KV_TRY_WRAP(r.get_opt<std::string>("state"), "migrations Runner read rows failed").value_or("");
    row.checksum = KV_TRY_WRAP(r.get_opt<std::string>("checksum"), "migrations Runner read rows failed").value_or("");
    rows.push_back(std::move(row));
  }
  return rows;
}

Status Runner::store_new_rows(const tools::platform::Ctx& ctx) {
  auto rows = KV_TRY(read_rows(ctx, false));
  std::vector<const Entry*> fresh;
  for (const auto& e : entries_) {
    bool stored =
        std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.kind == e.m.kind && r.version == e.v; });
    if (!stored) fresh.push_back(&e);
  }
  if (fresh.empty()) return {};
  for (const Entry* e : fresh) {
    for (const auto& r : rows) {
      if (r.version > e->v) {
        return fail(fmt::format(
            "Attempting to register migration with lower version than existing one. Type: {}. Identifier: {}",
            kind_text(e->m.kind), identifier(e->m.kind, e->v)));
      }
    }
  }
  std::stable_sort(fresh.begin(), fresh.end(), [](const Entry* a, const Entry* b) { return a->v < b->v; });
  std::int64_t rank = 0;
  for (const auto& r : rows) rank = std::max(rank, r.rank);
  // One transaction for all inserts, so a failure leaves none of the new rows behind.
  return conn_.transaction(ctx, [&](tools::db::Conn& c) -> Status {
    for (const Entry* e : fresh) {
      ++rank;
      auto n =
          c.exec(ctx,
                 "INSERT INTO migrations (id, rank, type, version, description, registered_on, executed_on, checksum, "
                 "state) VALUES (?, ?, ?, ?, ?, now(), NULL, ?, ?)",
                 {static_cast<std::int64_t>(stored_id(e->m.kind, e->v)), rank, std::string(kind_text(e->m.kind)),
                  e->v.text(), e->m.description, std::string(), std::string(kRegistered)});
      if (!n) return fail_wrap(n.error(), "migrations Runner store new rows failed");
    }
    return {};
  });
}

Result<Version> Runner::saved_version(const tools::platform::Ctx& ctx) {
  auto rs = conn_.query(ctx, "SELECT version FROM version LIMIT 1");
  if (!rs) return fail_wrap(rs.error(), "migrations Runner saved version failed");
  // No row and a NULL version both read as the default Version, the value downgrade also saves
  // when no lower row is left.
  if (rs->rows.empty()) return Version{};
  auto text = KV_TRY_WRAP(rs->rows[0].get_opt<std::string>("version"), "migrations Runner saved version failed");
  if (!text) return Version{};
  return KV_TRY_WRAP(Version::parse(*text), "migrations Runner saved version failed");
}

Status Runner::save_version(const tools::platform::Ctx& ctx, const Version& v) {
  auto n = conn_.exec(ctx, "UPDATE version SET version = ?", {v.text()});
  if (!n) return fail_wrap(n.error(), "migrations Runner save version failed");
  // The insert runs only when the update touched no row, which keeps the table at a single row;
  // saved_version reads just one.
  if (*n == 0) {
    auto ins = conn_.exec(ctx, "INSERT INTO version (version) VALUES (?)", {v.text()});
    if (!ins) return fail_wrap(ins.error(), "migrations Runner save version failed");
  }
  return {};
}

Status Runner::set_state(const tools::platform::Ctx& ctx, const Row& row, std::string_view state, bool executed,
                         const std::string& checksum) {
  // With executed false, executed_on and the stored checksum stay as they were and the checksum
  // argument is ignored. A repeatable migration that failed therefore still differs from its new
  // checksum and is planned again on the next run.
  auto n = executed ? conn_.exec(ctx, "UPDATE migrations SET state = ?, executed_on = now(), checksum = ? WHERE id = ?",
                                 {std::string(state), checksum, row.id})
                    : conn_.exec(ctx, "UPDATE migrations SET state = ? WHERE id = ?", {std::string(state), row.id});
  if (!n) return fail_wrap(n.error(), "migrations Runner set state failed");
  return {};
}

Status Runner::run_step(const tools::platform::Ctx& ctx, const Step& step) {
  // The handlers stand outside conn_.transaction, so an exception passes through it before it is
  // turned into an error. The caller can then record the failure as it does for a returned one.
  try {
    return conn_.transaction(ctx, [&](tools::db::Conn& c) -> Status {
      Tx tx(c, ctx);
      return step(tx);
    });
  } catch (const std::exception& e) {
    return fail(fmt::format("migration step threw: {}", e.what()));
  } catch (...) {
    return fail("migration step threw an unknown exception");
  }
}

Result<RunLock> Runner::lock(const tools::platform::Ctx& ctx) {
  auto l = RunLock::acquire(conn_, ctx, [this] { log("Another migration run holds the lock, waiting for it to end"); });
  if (!l) return std::unexpected(l.error());
  // Only a weak reference is kept: the caller owns the lock, and once it is released lock_for_run
  // takes one of its own again.
  caller_lock_ = l->watch();
  return l;
}

Result<std::optional<RunLock>> Runner::lock_for_run(const tools::platform::Ctx& ctx) {
  // An empty optional is a success: the caller's lock already covers this run, and the run must
  // not release it at its end.
  if (!caller_lock_.expired()) return std::optional<RunLock>();
  auto l = RunLock::acquire(conn_, ctx, [this] { log("Another migration run holds the lock, waiting for it to end"); });
  if (!l) return std::unexpected(l.error());
  return std::optional<RunLock>(std::move(*l));
}

Status Runner::migrate(const tools::platform::Ctx& ctx) {
  // This variable holds the lock until the function returns, so it has to outlive the call to
  // migrate_locked.
  auto held = lock_for_run(ctx);
  if (!held) return fail_wrap(held.error(), "migrations Runner Migrate failed");
  return migrate_locked(ctx);
}

Status Runner::downgrade(const tools::platform::Ctx& ctx) {
  // An unknown target is refused before anything is read or changed. Known: the version of a registered
  // migration, or the start "a.b.c.0" of a release that has registered migrations.
  auto known_target = [&] {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
      if (e.m.kind == Kind::Repeatable) return false;
      if (e.v == target_) return true;
      return target_.pre == 0 && e.v.major == target_.major && e.v.minor == target_.minor && e.v.patch == target_.patch;
    });
  };
  if (!known_target()) {
    std::vector<Version> known;
    for (const auto& e : entries_)
      if (e.m.kind != Kind::Repeatable) known.push_back(e.v);
    std::sort(known.begin(), known.end());
    std::string list;
    for (const auto& v : known) list += (list.empty() ? "" : ", ") + v.text();
    return fail(fmt::format("unknown downgrade version {}; known versions: {}", target_.text(), list));
  }
  auto held = lock_for_run(ctx);
  if (!held) return fail_wrap(held.error(), "migrations Runner Downgrade failed");
  return downgrade_locked(ctx);
}

Status Runner::migrate_locked(const tools::platform::Ctx& ctx) {
  log("Preparing migrations execution");
  if (!KV_TRY(table_exists(ctx, "version"))) {
    log("Table versions not found, creating");
    KV_CHECK_WRAP(conn_.exec_script(ctx, kCreateVersion), "migrations Runner Migrate create version table failed");
  }
  if (!KV_TRY(table_exists(ctx, "migrations"))) {
    log("Table migrations not found, creating");
    KV_CHECK_WRAP(conn_.exec_script(ctx, kCreateMigrations),
                  "migrations Runner Migrate create migrations table failed");
  }
  KV_CHECK(store_new_rows(ctx));
  // Read after store_new_rows so that new entries can be planned in this same run. The plan holds
  // pointers into this vector, so it must not change from here on.
  auto rows = KV_TRY(read_rows(ctx, false));
  Version saved = KV_TRY(saved_version(ctx));

  // Plan: a baseline when none has succeeded, then the versioned rows, then the repeatable ones.
  std::vector<const Row*> plan;
  const Row* baseline = nullptr;
  bool baseline_done = std::any_of(rows.begin(), rows.end(),
                                   [](const Row& r) { return r.kind == Kind::Baseline && r.state == kSuccess; });
  if (!baseline_done) {
    log("No successful baseline migrations found, planning to execute latest available");
    for (const auto& r : rows) {
      if (r.kind == Kind::Baseline && r.version <= target_) baseline = &r;
    }
    if (baseline) {
      plan.push_back(baseline);
    } else {
      log("No relevant baseline migrations for current target version found");
    }
  }
  std::vector<const Row*> versioned, repeatable;
  for (const auto& r : rows) {
    if (r.kind == Kind::Versioned) {
      if (r.state == kSuccess || r.state == kSkipped) continue;
      if (r.version > target_ || r.version <= saved) continue;
      // The baseline stands in for the versions below it. A versioned row with the baseline's own
      // version stays in the plan.
      if (baseline && r.version < baseline->version) continue;
      versioned.push_back(&r);
    } else if (r.kind == Kind::Repeatable) {
      const Entry* e = find(Kind::Repeatable, r.version);
      // A new row is stored with an empty checksum, so a migration with a non-empty one runs the
      // first time and then again whenever its checksum changes. Neither the target nor the saved
      // version limits repeatable rows. A row without an entry passes through to be marked in the
      // loop below.
      if (e && !e->m.unconditional && r.checksum == e->m.checksum) {
        log(fmt::format("migration (type: {}, version: {}, checksum: {}) checksum not changed, skipping\n", r.type,
                        r.version_text, r.checksum));
        continue;
      }
      repeatable.push_back(&r);
    }
  }
  auto by_version = [](const Row* a, const Row* b) { return a->version < b->version; };
  std::stable_sort(versioned.begin(), versioned.end(), by_version);
  std::stable_sort(repeatable.begin(), repeatable.end(), by_version);
  plan.insert(plan.end(), versioned.begin(), versioned.end());
  plan.insert(plan.end(), repeatable.begin(), repeatable.end());

  for (const Row* row : plan) {
    const Entry* e = row->kind ? find(*row->kind, row->version) : nullptr;
    if (!e) {
      // A stored repeatable migration that is no longer registered is marked and passed over. For
      // the other kinds the run stops here, since later steps may build on the missing one; steps
      // already done stay done.
      if (row->kind == Kind::Repeatable) {
        log(fmt::format("migration (type: {}, version: {}) not found, skipping", row->type, row->version_text));
        KV_CHECK(set_state(ctx, *row, kNotFound, false, row->checksum));
        continue;
      }
      return fail(fmt::format("migration (type: {}, version: {}) not found\n", row->type, row->version_text));
    }
    log(fmt::format("Executing {} migration: version {}. State: {}\n", row->type, row->version_text, row->state));
    // A step that is not transactional gets the connection without a transaction opened here, as
    // PostgreSQL needs for statements such as CREATE INDEX CONCURRENTLY. If it fails, what it has
    // already changed may remain.
    Status done = e->m.transactional ? run_step(ctx, e->m.migrate) : [&]() -> Status {
      try {
        Tx tx(conn_, ctx);
        return e->m.migrate(tx);
      } catch (const std::exception& ex) {
        return fail(fmt::format("migration step threw: {}", ex.what()));
      }
    }();
    if (!done) {
      log("Error occurred on migrate: " + done.error().what());
      // Written outside the step's transaction, so the record is not lost when that one rolls
      // back.
      KV_CHECK(set_state(ctx, *row, kFailure, false, row->checksum));
      if (e->m.allow_failure) continue;
      // The failure is recorded; the run reports it so that the caller does not take it for success.
      return fail_wrap(done.error(),
                       fmt::format("migration (type: {}, version: {}) failed", row->type, row->version_text));
    }
    log("Migration Complete");
    if (row->kind == Kind::Baseline) {
      KV_CHECK(save_version(ctx, row->version));
      auto n = conn_.exec(ctx, "UPDATE migrations SET state = ? WHERE rank < ?", {std::string(kSkipped), row->rank});
      if (!n) return fail_wrap(n.error(), "migrations Runner Migrate skip rows before baseline failed");
    } else if (row->kind == Kind::Versioned) {
      KV_CHECK(save_version(ctx, row->version));
    }
    // Storing the entry's checksum is what lets the next run skip an unchanged repeatable
    // migration.
    KV_CHECK(set_state(ctx, *row, kSuccess, true, e->m.checksum));
  }
  log("Migrations completed, current repository version is up to date");
  return {};
}

Status Runner::downgrade_locked(const tools::platform::Ctx& ctx) {
  log("Preparing downgrade execution");
  if (!KV_TRY(table_exists(ctx, "version")) || !KV_TRY(table_exists(ctx, "migrations"))) {
    return fail("No migration table or version table found. Cannot perform downgrade");
  }
  // Read before store_new_rows, so rows added by this call, whose steps have not run, enter
  // neither the plan nor the ladder.
  auto before = KV_TRY(read_rows(ctx, true));
  KV_CHECK(store_new_rows(ctx));
  Version saved = KV_TRY(saved_version(ctx));

  std::vector<const Row*> plan;
  for (const auto& r : before) {
    if (r.kind == Kind::Versioned && r.version <= saved && r.version > target_ && r.state != kUndone) {
      plan.push_back(&r);
    }
  }
  std::stable_sort(plan.begin(), plan.end(), [](const Row* a, const Row* b) { return a->version > b->version; });
  // The rows below which the saved version falls back: the non-repeatable rows in ascending version order.
  std::vector<const Row*> ladder;
  for (const auto& r : before) {
    if (r.kind != Kind::Repeatable) ladder.push_back(&r);
  }
  std::stable_sort(ladder.begin(), ladder.end(), [](const Row* a, const Row* b) { return a->version < b->version; });

  for (const Row* row : plan) {
    const Entry* e = find(Kind::Versioned, row->version);
    if (!e) return fail(fmt::format("migration (type: {}, version: {}) not found\n", row->type, row->version_text));
    log(fmt::format("Downgrading {} migration: version {}. State: {}\n", row->type, row->version_text, row->state));
    // Found out when the row's turn comes, not beforehand: higher versions may already be undone
    // by then, and the saved version has followed them down.
    if (!e->m.downgrade) {
      return fail(fmt::format("migration (type: {}, version: {}) has no downgrade", row->type, row->version_text));
    }
    // Runs in a transaction whatever the entry's transactional flag says; that flag applies to the
    // forward step.
    Status done = run_step(ctx, e->m.downgrade);
    if (!done) {
      log("Error occurred on migrate: " + done.error().what());
      return fail_wrap(done.error(),
                       fmt::format("migration (type: {}, version: {}) downgrade failed", row->type, row->version_text));
    }
    log("Downgrade complete");
    KV_CHECK(set_state(ctx, *row, kUndone, true, e->m.checksum));
    Version below{};
    for (std::size_t i = 0; i < ladder.size(); ++i) {
      if (ladder[i]->kind == Kind::Versioned && ladder[i]->version == row->version) {
        if (i > 0) below = ladder[i - 1]->version;
        break;
      }
    }
    KV_CHECK(save_version(ctx, below));
  }
  log("Downgrade completed");
  return {};
}

Result<Fulfilment> Runner::check(const tools::platform::Ctx& ctx) {
  bool have_version = KV_TRY(table_exists(ctx, "version"));
  bool have_migrations = KV_TRY(table_exists(ctx, "migrations"));
  if (!have_version || !have_migrations) return Fulfilment::Forthcoming;
  auto rows = KV_TRY(read_rows(ctx, false));
  Version saved = KV_TRY(saved_version(ctx));
  for (const auto& r : rows) {
    // This test comes first, so a failed row at or above the saved version is reported as
    // forthcoming. Failed is left for rows below it, such as an allowed failure that a later
    // success has passed.
    if (r.version >= saved && r.state != kSuccess) return Fulfilment::Forthcoming;
  }
  for (const auto& e : entries_) {
    bool stored =
        std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.kind == e.m.kind && r.version == e.v; });
    if (!stored) return Fulfilment::Forthcoming;
  }
  for (const auto& r : rows) {
    if (r.state == kFailure) return Fulfilment::Failed;
  }
  for (const auto& r : rows) {
    if (r.version > target_) return Fulfilment::TargetBehind;
  }
  for (const auto& e : entries_) {
    if (e.v > target_) return Fulfilment::TargetBehind;
  }
  return Fulfilment::Fulfilled;
}

}  // namespace migrations
