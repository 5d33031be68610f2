// Layer repository figures, each next to a reference measured in the same run:
//  - LayerRepo Update then Get of a layer with 500 items, 1,000 bindings and 50 display bindings of 5
//    dependencies each, against the same writes and reads as hand-written libpq statements (one
//    multi-row INSERT per table, one SELECT per table) in one transaction; target reference/repository
//    >= 0.5 for each of Update and Get;
//  - widgets of a project with 200,000 placements through IterateByProject (pages of the forward cursor),
//    the resident memory it adds next to reading the same rows into one result.
// Needs the loopback PostgreSQL of scripts/servers.sh.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/proc-stats/proc_stats.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"

namespace {

namespace repo = dashboard::internal::repository::db;
namespace models = dashboard::internal::models;
using Clock = std::chrono::steady_clock;

// Figures the benchmarks leave for main: milliseconds by names such as "repo update", and MiB of
// memory. A benchmark that was filtered out or stopped early leaves no entry, and main looks for
// the entry before it prints.
std::map<std::string, double> g_ms;
std::map<std::string, double> g_mib;

constexpr int kItems = 500;
constexpr int kBindingsPerItem = 2;
constexpr int kDisplayBindings = 50;
constexpr int kDependencies = 5;

// A database of its own for one benchmark, migrated and holding project 1 with layer 1. The
// members are destroyed in reverse order, so the pool and what is built on it go before pg.
struct Db {
  tools::testing::PgDatabase pg;
  std::shared_ptr<tools::db::Pool> pool;
  std::shared_ptr<db_connector::tx::Extractor> ext;
  std::shared_ptr<db_connector::tx::Injector> inj;
  tools::user_context::UserContext uc = tools::user_context::UserContext::New(tools::testing::test_ctx());
  Db() {
    auto c = pg.connect();
    auto r = dashboard::internal::migrations::new_runner(*c, "1.7.0.5");
    // Without the schema no figure would mean anything, so the whole run ends here.
    if (!r || !(*r)->migrate(uc)) std::abort();
    pool = pg.pool();
    ext = db_connector::tx::NewDBExtractor(pool);
    inj = db_connector::tx::NewDBInjector(pool);
    (void)pool->exec_script(uc,
                            "INSERT INTO project (id, name) VALUES (1, 'P'); INSERT INTO layer (id, project_id, name) "
                            "VALUES (1, 1, 'Main'); SELECT setval('layer_id_seq', 10)");
  }
};

// The layer record: items carrying ids the layer already has, two bindings each, display bindings.
models::Layer big_layer(const std::vector<std::uint64_t>& ids) {
  models::Layer l;
  l.project_id = 1;
  l.name = "Main";
  l.settings.emplace();
  for (int i = 0; i < kItems; ++i) {
    models::SettingsItem s;
    // With no ids given, the items get id 0 and no bindings, because a binding has to name items
    // that already exist. seed() uses that form once to obtain the ids for the full layer.
    s.id = ids.empty() ? 0 : ids[static_cast<size_t>(i)];
    s.type = "text";
    s.uid = fmt::format("uid-{}", i);
    s.payload = models::PayloadType(R"({"text": "hello", "editorType": "0"})");
    s.gridster_settings = tools::types::RawJSON(R"({"x": 1, "y": 2, "cols": 4, "rows": 3})");
    if (!ids.empty()) {
      for (int b = 0; b < kBindingsPerItem; ++b) {
        models::SettingsBinding sb;
        // Points at the next items and wraps at the end: item 0 binds to items 1 and 2, item 499
        // to (499+0+1) % 500 = 0 and to 1. An item never binds to itself.
        sb.bind_settings_item_id = ids[static_cast<size_t>((i + b + 1) % kItems)];
        sb.dataset_id = 7;
        sb.column_id = static_cast<std::uint64_t>(100 + b);
        sb.binding_type = "suggest";
        s.bindings.push_back(sb);
      }
    }
    l.settings->push_back(std::move(s));
  }
  for (int d = 0; d < kDisplayBindings; ++d) {
    models::SettingsDisplayBinding db;
    db.binding_from = fmt::format("uid-{}", d);
    db.payload.cols = 2;
    db.payload.condition = "eq";
    // The highest uid named is 49 + 4 = 53, well below kItems, so each dependency refers to an
    // item of this layer.
    for (int k = 0; k < kDependencies; ++k) db.dependencies.push_back({0, 0, fmt::format("uid-{}", d + k)});
    l.display_bindings.push_back(std::move(db));
  }
  return l;
}

// Stores the layer without bindings and reads the ids back from the same record, which relies on
// Update writing them into l. The order matches the items, so ids[i] belongs to "uid-i".
std::vector<std::uint64_t> seed(Db& db, repo::LayerRepo& layers) {
  auto l = big_layer({});
  if (!layers.Update(db.uc, 1, l)) std::abort();
  std::vector<std::uint64_t> ids;
  for (const auto& s : *l.settings) ids.push_back(s.id);
  return ids;
}

// Stores the average per round. With n at 0 no entry is made, which avoids the division and leaves
// the comparison out of main's output.
void mean(benchmark::State& st, const std::string& name, Clock::duration d, int64_t n) {
  if (n > 0) g_ms[name] = std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(n);
  st.SetItemsProcessed(n);
}

void BM_LayerRepo(benchmark::State& st) {
  Db db;
  auto log = std::make_shared<tools::logging::Logger>();
  // Log output is discarded so that writing it does not count in the timings.
  log->set_output(std::make_shared<tools::logging::DiscardWriter>());
  auto layers = repo::NewLayerRepository(db.ext, log);
  auto ids = seed(db, *layers);
  Clock::duration up{}, get{};
  int64_t n = 0;
  for (auto _ : st) {
    // Built anew before the clock starts: Update gets l by reference, and each round should send
    // the same content whatever happened to the previous record.
    auto l = big_layer(ids);
    auto t0 = Clock::now();
    // The timing covers the whole transaction, as pq_update's does with its BEGIN and COMMIT.
    // Update gets a context made from tx, not db.uc, because the transaction is handed over
    // through the context.
    auto s = db.inj->Transaction(db.uc, [&](const tools::platform::Ctx& tx) -> tools::platform::Status {
      return layers->Update(tools::user_context::UserContext::New(tx), 1, l);
    });
    auto t1 = Clock::now();
    if (!s) {
      st.SkipWithError(s.error().what().c_str());
      return;
    }
    auto got = layers->Get(db.uc, 1);
    auto t2 = Clock::now();
    // Checked after t2, so the check costs no measured time. Returning here skips mean(), so a
    // failed run leaves no figures.
    if (!got || got->settings->size() != kItems) {
      st.SkipWithError("Get failed");
      return;
    }
    benchmark::DoNotOptimize(got);
    up += t1 - t0;
    get += t2 - t1;
    ++n;
  }
  mean(st, "repo update", up, n);
  mean(st, "repo get", get, n);
}

// The same writes and reads written by hand on libpq: text parameters, one statement per table.
struct Pq {
  PGconn* c = nullptr;
  // The connection status is not read here; a failed connect shows up when the first ok() returns
  // false.
  explicit Pq(const std::string& dsn) : c(PQconnectdb(dsn.c_str())) {}
  ~Pq() { PQfinish(c); }
  // The pointers in v refer to the strings in params, which must live until the call returns.
  // Types are left to the server and results come back as text. The caller owns the result and has
  // to PQclear it.
  PGresult* run(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> v;
    v.reserve(params.size());
    for (const auto& p : params) v.push_back(p.c_str());
    return PQexecParams(c, sql.c_str(), static_cast<int>(v.size()), nullptr, v.data(), nullptr, nullptr, 0);
  }
  bool ok(const std::string& sql, const std::vector<std::string>& params = {}) {
    PGresult* r = run(sql, params);
    auto s = PQresultStatus(r);
    bool good = s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    if (!good) fmt::print(stderr, "{}\n", PQresultErrorMessage(r));
    PQclear(r);
    return good;
  }
  std::vector<std::string> ids(const std::string& sql, const std::vector<std::string>& params) {
    PGresult* r = run(sql, params);
    std::vector<std::string> out;
    for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    return out;
  }
};

// Builds the placeholder groups of a multi-row INSERT: 2 rows of 3 columns from next = 1 give
// "($1,$2,$3),($4,$5,$6)" and leave next at 7. Parameters must be appended row by row in the same
// column order.
std::string values(int rows, int cols, int& next) {
  std::string s;
  for (int r = 0; r < rows; ++r) {
    s += r ? ",(" : "(";
    for (int c = 0; c < cols; ++c) s += fmt::format("{}${}", c ? "," : "", next++);
    s += ")";
  }
  return s;
}

// Replaces the contents of layer 1 in one transaction. The old items are deleted first, since the
// new ones are inserted under the same ids. A false return ends the benchmark, and closing the
// connection then discards the open transaction.
bool pq_update(Pq& pq, const models::Layer& l, const std::string& now) {
  if (!pq.ok("BEGIN") || !pq.ok("DELETE FROM settings_item WHERE layer_id = 1") ||
      !pq.ok("DELETE FROM settings_display_binding WHERE layer_id = 1") ||
      !pq.ok("UPDATE layer SET update_date = $1, project_id = 1, \"order\" = 0, name = $2, layer_type = 'default' "
             "WHERE id = 1",
             {now, l.name}))
    return false;
  std::vector<std::string> p;
  int next = 1;
  for (const auto& s : *l.settings) {
    p.insert(p.end(),
             {std::to_string(s.id), now, now, s.type, "1", s.uid, *s.payload.bytes(), *s.gridster_settings.bytes()});
  }
  // The row count comes from kItems, not from the record, so l must hold exactly that many items.
  // 500 rows of 8 columns make 4,000 parameters; the next INSERT needs 1,000 * 7 = 7,000. Both
  // stay below PostgreSQL's limit of 65,535 per statement.
  if (!pq.ok(
          "INSERT INTO settings_item (id, create_date, update_date, type, layer_id, uid, payload, gridster_settings) "
          "VALUES " +
              values(kItems, 8, next),
          p))
    return false;
  // Placeholders are numbered per statement, so the parameters and the counter are reset together
  // before each INSERT.
  p.clear();
  next = 1;
  for (const auto& s : *l.settings)
    for (const auto& b : s.bindings)
      p.insert(p.end(), {now, now, std::to_string(s.id), std::to_string(b.bind_settings_item_id),
                         std::to_string(b.column_id), std::to_string(b.dataset_id), b.binding_type});
  if (!pq.ok("INSERT INTO settings_binding (create_date, update_date, settings_item_id, bind_settings_item_id, "
             "column_id, dataset_id, binding_type) VALUES " +
                 values(kItems * kBindingsPerItem, 7, next),
             p))
    return false;
  p.clear();
  next = 1;
  for (const auto& d : l.display_bindings) p.insert(p.end(), {"1", d.binding_from, *d.payload.to_db().as_bytes()});
  // The dependency rows need the generated ids as their foreign key. They are matched by position,
  // dids[i] to display_bindings[i], so the ids have to come back in the order of the VALUES rows.
  auto dids = pq.ids("INSERT INTO settings_display_binding (layer_id, binding_from, payload) VALUES " +
                         values(kDisplayBindings, 3, next) + " RETURNING id",
                     p);
  p.clear();
  next = 1;
  for (size_t i = 0; i < l.display_bindings.size(); ++i)
    for (const auto& dep : l.display_bindings[i].dependencies) p.insert(p.end(), {dids[i], dep.settings_item_uid});
  if (!pq.ok(
          "INSERT INTO settings_display_binding_dependency (settings_display_binding_id, settings_item_uid) VALUES " +
              values(kDisplayBindings * kDependencies, 2, next),
          p))
    return false;
  return pq.ok("COMMIT");
}

// The reads into plain rows of text.
std::size_t pq_get(Pq& pq) {
  // Adds up rows, one layer of this shape giving 1 + 500 + 1,000 + 50 + 250 = 1,801. The caller
  // uses the sum only to keep the reads from being optimised away.
  std::size_t cells = 0;
  // Copies each value into a string, so the reference also pays for building its rows, then frees
  // the result; r must not be used afterwards. A NULL becomes an empty string.
  auto take = [&](PGresult* r) {
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < PQntuples(r); ++i) {
      auto& row = rows.emplace_back();
      for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j));
    }
    cells += rows.size();
    PQclear(r);
    return rows;
  };
  take(pq.run("SELECT * FROM layer WHERE id = 1", {}));
  auto items = take(pq.run("SELECT * FROM settings_item WHERE layer_id = 1 ORDER BY id", {}));
  // Joins the ids into an array literal such as "{11,12,13}", bound as one parameter. It takes
  // column 0 of SELECT * as the id, so id has to stay the table's first column.
  std::string arr = "{";
  for (size_t i = 0; i < items.size(); ++i) arr += (i ? "," : "") + items[i][0];
  arr += "}";
  take(pq.run("SELECT * FROM settings_binding WHERE settings_item_id = ANY($1::bigint[]) ORDER BY id", {arr}));
  auto dbs = take(pq.run("SELECT * FROM settings_display_binding WHERE layer_id = 1 ORDER BY id", {}));
  std::string darr = "{";
  for (size_t i = 0; i < dbs.size(); ++i) darr += (i ? "," : "") + dbs[i][0];
  darr += "}";
  take(
      pq.run("SELECT * FROM settings_display_binding_dependency WHERE settings_display_binding_id = ANY($1::bigint[]) "
             "ORDER BY id",
             {darr}));
  return cells;
}

void BM_LibpqReference(benchmark::State& st) {
  Db db;
  auto log = std::make_shared<tools::logging::Logger>();
  log->set_output(std::make_shared<tools::logging::DiscardWriter>());
  // Seeding goes through the repository here too, so both benchmarks start from the same rows.
  auto ids = seed(db, *repo::NewLayerRepository(db.ext, log));
  Pq pq(db.pg.dsn());
  Clock::duration up{}, get{};
  int64_t n = 0;
  for (auto _ : st) {
    auto l = big_layer(ids);
    // Formatted once per round and outside the timed part; all rows of the round share this time.
    auto now = tools::types::UTCTime::now().format_rfc3339().value_or("2026-01-01T00:00:00Z");
    auto t0 = Clock::now();
    if (!pq_update(pq, l, now)) {
      st.SkipWithError("libpq update failed");
      return;
    }
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(pq_get(pq));
    auto t2 = Clock::now();
    up += t1 - t0;
    get += t2 - t1;
    ++n;
  }
  mean(st, "libpq update", up, n);
  mean(st, "libpq get", get, n);
}

// Resident memory of this process in MiB (1 << 20 bytes), or 0 when it cannot be read.
double rss_mib() {
  auto r = tools::proc_stats::ReadResidentBytes(::getpid());
  return r ? static_cast<double>(*r) / (1 << 20) : 0;
}

// Places one widget 200,000 times in layer 1, so both ways of reading return the same wide row
// again and again. The figures are assigned, not averaged, which is why it is registered for one
// iteration.
void BM_Iterate200kPlacements(benchmark::State& st) {
  Db db;
  (void)db.pool->exec_script(db.uc, R"sql(
    INSERT INTO widget (id, name, description, data_options, view_options)
      VALUES (1, 'w', repeat('d', 200), convert_to('[]', 'UTF8'), convert_to(repeat('{"k":1}', 1) , 'UTF8'));
    INSERT INTO settings_item (layer_id, widget_id) SELECT 1, 1 FROM generate_series(1, 200000);
  )sql");
  auto widgets = repo::NewWidgetRepo(db.ext);
  for (auto _ : st) {
    double base = rss_mib(), peak = base;
    std::int64_t n = 0;
    auto t0 = Clock::now();
    auto it = widgets->IterateByProject(db.uc, 1);
    if (!it) {
      st.SkipWithError(it.error().what().c_str());
      return;
    }
    while ((*it)->Next()) {
      auto w = (*it)->Value();
      if (!w) break;
      // Memory is sampled every 10,000 rows, 20 times in all, to keep the cost of sampling low. A
      // short peak between two samples is not seen.
      if (++n % 10000 == 0) peak = std::max(peak, rss_mib());
    }
    (void)(*it)->Close();
    g_ms["iterate 200000"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    g_mib["iterate"] = peak - base;
    // A value that fails ends the loop early, so it is reported here as a wrong count.
    if (n != 200000) st.SkipWithError("iterator gave another count");

    // Measured afresh, so the second figure holds only the growth since the walk ended. It is
    // taken while all is still alive; memory the process kept from the walk is already in this
    // base.
    base = rss_mib();
    auto all = db.pool->query(db.uc,
                              "SELECT w.* FROM widget w JOIN settings_item s ON s.widget_id = w.id "
                              "JOIN layer l ON l.id = s.layer_id WHERE l.project_id = 1");
    g_mib["one result"] = rss_mib() - base;
    benchmark::DoNotOptimize(all);
  }
}

// Much of the work happens in the server while this process waits, so real time is used instead of
// CPU time. Both sides of the comparison run the same number of rounds.
BENCHMARK(BM_LayerRepo)->Iterations(20)->UseRealTime();
BENCHMARK(BM_LibpqReference)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Iterate200kPlacements)->Iterations(1)->UseRealTime();

}  // namespace

// A main of its own is needed because the ratios combine figures from separate benchmarks, which
// are complete only after all have run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const char* op : {"update", "get"}) {
    // These keys must match the names given to mean(). As an example, 20 ms for the repository and
    // 12 ms for libpq give 12 / 20 = 0.60, which meets the target.
    std::string r = std::string("repo ") + op, l = std::string("libpq ") + op;
    if (g_ms.count(r) && g_ms.count(l))
      std::printf("layer %s: repository %.2f ms, libpq %.2f ms, ratio libpq/repository = %.2f (target >= 0.5)\n", op,
                  g_ms[r], g_ms[l], g_ms[l] / g_ms[r]);
  }
  // Checking one key is enough: the time is stored just before it, and "one result" follows in the
  // same pass with no return between.
  if (g_mib.count("iterate"))
    std::printf("200000 placements: iterator %.0f ms, resident memory added %.1f MiB; one result %.1f MiB\n",
                g_ms["iterate 200000"], g_mib["iterate"], g_mib["one result"]);
  benchmark::Shutdown();
  return 0;
}
