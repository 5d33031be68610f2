// PATCH /api/v1/project/:id/layer/:layer_id through the dashboard's router and chain: a layer of 200
// settings items (50 of them tables whose data options name columns) and 100 bindings between them,
// replaced whole on each call, next to the same statements the layer write issues sent straight through
// libpq in one transaction (the route runs its checks and reads before its own transaction), in the same
// run; the ratio (route / statements) is printed at the end (target >= 0.5). At the start the statements
// of one PATCH, as the database layer reports them, are listed with their times and counted next to
// those of the reference. Needs the servers of scripts/servers.sh.
//   build/bench/dashboard_api_http_client_api_project_layer_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/backend/tools/db/sql_logger.hpp"
#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/http/test_server.hpp"
#include "common/backend/tools/module/manager_access.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/testing/bench_rates.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/tracing/span_context.hpp"
#include "dashboard/backend/api/http/client-api/project/layer/layer.hpp"
#include "dashboard/backend/api/http/router.hpp"
#include "dashboard/backend/api/http/testing_bench.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"
#include "dashboard/backend/internal/services/role-model-service/role_model_service.hpp"

namespace {

namespace module = ::tools::module;
namespace ars = dashboard::internal::services::access_rights_service;
using ::app_types::type_module::UserAccessInfo;
using ::tools::http::Context;
using ::tools::platform::Ctx;

// The counts depend on each other: binding b points at item kTables + b, so kTables + kBindings
// must not exceed kItems. Here the last target is item 149 of 0 to 199.
constexpr int kItems = 200;
constexpr int kTables = 50;
constexpr int kBindings = 100;
// Must stay at 40 or below, or a table would name the same column twice (see the modulo in
// edit_body).
constexpr int kColumnsPerTable = 4;

using dashboard::api::http::testing::die;
using dashboard::api::http::testing::QuietLines;

// The project's owner, with the projects role.
UserAccessInfo bench_caller() {
  // The user id has to match the owner_id of the rows that World loads, as the route checks the
  // caller's rights on the project.
  return UserAccessInfo{.has_access_codes = std::vector<std::int64_t>{1, 2},
                        .user_id = 5000,
                        .groups_id = std::vector<std::uint64_t>{3},
                        .is_super_user = false};
}

// Takes the manager's place in authentication: whatever token arrives, the caller is bench_caller,
// so no request leaves the process for it.
struct Tokens : module::ManagerAccess {
  ::tools::platform::Result<module::ModuleHasAccessResponse> GetUserAccess(const Ctx&, const std::string&) override {
    return module::ModuleHasAccessResponse{0, bench_caller()};
  }
  ::tools::platform::Result<std::optional<module::ShareResponse>> GetSharedUserAccess(const Ctx&,
                                                                                      const std::string&) override {
    return ::tools::platform::fail("no share links here");
  }
};

// The statements run through the pool while it records, with the time each took.
class Statements final : public ::tools::db::SqlLogger {
 public:
  // Outside start and stop the text is dropped, so the list does not grow during the timed runs;
  // only the lock and the test of on_ remain as a cost.
  void trace(const ::tools::db::SqlTrace& t) override {
    std::lock_guard lock(m_);
    if (on_) seen_.push_back({std::string(t.sql), t.elapsed});
  }
  void start() {
    std::lock_guard lock(m_);
    // stop moves the list out, which leaves seen_ in an unspecified state, so it is emptied before
    // it is used again.
    seen_.clear();
    on_ = true;
  }
  struct Seen {
    std::string sql;
    std::chrono::nanoseconds elapsed;
  };
  std::vector<Seen> stop() {
    std::lock_guard lock(m_);
    on_ = false;
    // The result is built before the lock is released, so a trace from another thread cannot touch
    // the list during the move.
    return std::move(seen_);
  }

 private:
  std::mutex m_;
  bool on_ = false;
  std::vector<Seen> seen_;
};

// The PATCH body: text items, table items naming columns of dataset 3, bindings by uid.
std::string edit_body() {
  nlohmann::json settings = nlohmann::json::array();
  // Items 0 to 49 are tables and 50 to 199 texts. The position in the array equals the number in
  // the uid, and Reference::edit relies on that when it links bindings by index.
  for (int i = 0; i < kItems; ++i) {
    // Twelve items to a grid row: item 13 gets x 1 and y 1.
    nlohmann::json item = {{"uid", fmt::format("item-{}", i)},
                           {"gridster_settings", {{"x", i % 12}, {"y", i / 12}, {"cols", 4}, {"rows", 3}}}};
    if (i < kTables) {
      nlohmann::json columns = nlohmann::json::array();
      // Neighbouring tables share most of their columns, and the ids wrap after 139: table 38
      // names 138, 139, 100 and 101.
      for (int c = 0; c < kColumnsPerTable; ++c) columns.push_back({{"column_id", 100 + (i + c) % 40}});
      item["type"] = "table";
      // The innermost braces make an object and the pair around it an array, so blocks is a list
      // of one block, which Reference reads as blocks[0].
      item["payload"] = {
          {"name", fmt::format("table {}", i)},
          {"type", 1},
          {"dataOption", {{"dataset_id", 3}, {"method", "table"}, {"blocks", {{{"columns", columns}}}}}}};
    } else {
      item["type"] = "text";
      item["payload"] = {{"text", fmt::format("text of item {}", i)}, {"editorType", "0"}};
    }
    settings.push_back(std::move(item));
  }
  nlohmann::json bindings = nlohmann::json::array();
  // Sources repeat and targets do not: each table has two bindings, b and b + 50, while each
  // target item has one. Binding 99 goes from item-49 to item-149 on column 119.
  for (int b = 0; b < kBindings; ++b)
    bindings.push_back({{"settings_item_uid", fmt::format("item-{}", b % kTables)},
                        {"bind_with_uid", fmt::format("item-{}", kTables + b)},
                        {"dataset_id", 3},
                        {"column_id", 100 + b % 40},
                        {"binding_type", "suggest"}});
  return nlohmann::json{{"name", "Main"}, {"layer_type", "default"}, {"settings", settings}, {"bindings", bindings}}
      .dump();
}

// The whole set-up that both benchmarks share. The order of the members matters, as they are
// destroyed from the last to the first: the server goes before the router it serves, the cache
// before its timers, and the database last.
struct World {
  ::tools::testing::PgDatabase pg;
  ::tools::remote::gateway_client::testing::FakeGateway gateway;
  std::shared_ptr<::tools::logging::Logger> log;
  ::tools::remote::manager_client::ManagerHTTPClientPtr manager;
  std::shared_ptr<::tools::db::Pool> pool;
  std::shared_ptr<Statements> statements = std::make_shared<Statements>();
  std::shared_ptr<ars::Service> rights;
  ::tools::platform::TimerService timers;
  module::DefaultCacheBackend cache{timers};
  std::unique_ptr<dashboard::api::http::Router> router;
  std::unique_ptr<::tools::http::testing::TestServer> server;
  std::string body = edit_body();
  PGconn* raw = nullptr;

  // Builds from the bottom up: schema and rows, pool, repositories, services, use case, handler,
  // router, server. A failed step of the database set-up ends the program through die, so no
  // benchmark runs on a half-built world.
  World() {
    namespace db = dashboard::internal::repository::db;
    namespace uc = dashboard::internal::use_cases::layer_use_case;
    auto ctx = ::tools::testing::test_ctx();
    auto conn = pg.connect();
    auto runner = dashboard::internal::migrations::new_runner(*conn, "1.7.0.5");
    if (!runner || !(*runner)->migrate(ctx)) die("migrations");
    // The layers get explicit ids, which do not advance the sequence; setval moves it past them,
    // so the next generated layer id is 11 and cannot collide with 1 or 2.
    const char* load = R"sql(
INSERT INTO project (id, name, owner_id, search) VALUES (1, 'P', 5000, 'p ');
INSERT INTO owners (entity_type, entity_id, owner_id) VALUES ('project', 1, 5000);
INSERT INTO layer (id, project_id, name, "order") VALUES (1, 1, 'Main', 1), (2, 1, 'Other', 2);
SELECT setval('layer_id_seq', 10);
)sql";
    if (auto st = conn->exec_script(ctx, load); !st) die(st.error().what());
    log = ::tools::logging::new_logger();
    // Keeps lines below Warn from being written while the route is timed.
    log->set_level(::tools::logging::Level::Warn);
    namespace gw = ::tools::remote::gateway_client::testing;
    manager = ::tools::remote::manager_client::NewManagerHTTPClient(
        gw::TestHTTP(), gw::TestGatewayClient(gateway, gw::TestHTTP()), "dashboard", "s3cret", gw::FastOptions(log));
    ::tools::db::PoolOptions po;
    po.max_open = 8;
    pool = pg.pool(po);
    // Migrations and rows went through conn, not the pool, so they are not among the statements
    // traced here.
    pool->set_logger(statements);
    auto ext = ::db_connector::tx::NewDBExtractor(pool);
    auto inj = ::db_connector::tx::NewDBInjector(pool);
    auto repos = db::NewRepositories(ext, log);
    rights = ars::NewAccessRightsService(ars::NewAccessRightsRepo(ext), manager, log);
    auto columns = std::make_shared<const dashboard::internal::services::data_option_service::DataOptionService>();
    auto layers = dashboard::internal::services::layer_service::NewLayerService(
        repos.layers, repos.settings_bindings, inj, repos.settings_item_columns, columns);
    auto use_case =
        uc::NewLayerUseCase({.injector = inj,
                             .project_repo = repos.projects,
                             .layer_repo = repos.layers,
                             .roles = dashboard::internal::services::role_model_service::NewRoleModelService(),
                             .rights = rights,
                             .layers = layers,
                             .manager = manager,
                             .log = log});
    // The handler is a local of this constructor; the route's lambda below copies the shared
    // pointer and so keeps it alive.
    std::shared_ptr<dashboard::api::http::client_api::layer::Handler> handler =
        dashboard::api::http::client_api::layer::NewHandler(::tools::rest_service::NewRestService(), use_case);
    dashboard::api::http::RouterDependencies d;
    // The middleware gets a plain pointer to the cache, which therefore has to outlive the router;
    // its place before router among the members ensures that.
    d.auth = ::tools::middleware::NewAuthMiddleware(std::make_shared<Tokens>(), "", {.cache = &cache, .logger = log});
    d.user_logger = std::make_shared<dashboard::api::http::middleware::UserLogger>(
        [](const ::tools::user_context::UserContext&, std::uint64_t) -> ::tools::platform::Result<std::string> {
          return std::string("ann");
        },
        [] { return *::tools::logging::user_logger::NewUserLogger("dashboard", 0, "1.7.0.5", {}); }, log);
    d.rest = ::tools::rest_service::NewRestService();
    d.tracer = std::make_shared<::tools::tracing::W3CPropagator>();
    d.log = log;
    d.system_log = std::make_shared<QuietLines>();
    d.tmp_storage = "/nonexistent";
    d.health_check = [](Context& c) { c.json(200, {{"success", 1}}); };
    d.metrics = [](Context& c) { c.json(200, {{"cpu", 0}}); };
    dashboard::api::http::Handlers h;
    // The only route with a handler, as the benchmark calls no other.
    h["layer Edit"] = [handler](Context& c) { handler->Edit(c); };
    router = dashboard::api::http::NewRouter(std::move(d), std::move(h));
    server = std::make_unique<::tools::http::testing::TestServer>(router->engine());
    // A connection of its own beside the pool: the reference neither competes for pooled
    // connections nor shows up in the recorded statements.
    raw = PQconnectdb(pg.dsn().c_str());
    if (PQstatus(raw) != CONNECTION_OK) die(PQerrorMessage(raw));
  }
  // Runs before the members are destroyed, so the connection is closed while its database still
  // exists. PQfinish accepts a null pointer.
  ~World() { PQfinish(raw); }
};

World& world() {
  // Built on the first call, which main makes before the benchmarks run, so the set-up falls
  // outside the timing.
  static World w;
  return w;
}

// One PATCH; the error text, empty on a 200 with every item and binding in the answer.
std::string patch(::tools::http_client::Client& client, const std::string& url, const std::string& body) {
  auto r = client.Do(Ctx(), {"PATCH", url, {{"Authorization", "bench"}, {"Content-Type", "application/json"}}, body});
  if (!r) return r.error().what();
  if (r->status != 200) return fmt::format("{}: {}", r->status, r->body);
  // Parsing the answer is part of the measured time of the route, since BM_PatchLayer calls this
  // function inside its loop.
  auto row = nlohmann::json::parse(r->body)["row"];
  if (row["settings"].size() != kItems || row["bindings"].size() != kBindings)
    return "the answer lacks items or bindings";
  return {};
}

const std::string& layer_url() {
  // Made once, so the timed loop does not build the string again.
  static const std::string url = world().server->url("/api/v1/project/1/layer/1");
  return url;
}

void BM_PatchLayer(benchmark::State& state) {
  auto& w = world();
  ::tools::http_client::Client client;
  for (auto _ : state) {
    if (auto e = patch(client, layer_url(), w.body); !e.empty()) {
      // SkipWithError marks the run as failed but does not leave the loop, hence the break.
      state.SkipWithError(e.c_str());
      break;
    }
  }
  // One item is one whole PATCH. The reference counts its edits the same way, which makes the two
  // rates comparable.
  state.SetItemsProcessed(state.iterations());
}
// Real time, because the server and the database do the work outside the client's thread and its
// CPU time would miss them. Of the three repetitions main uses the median.
BENCHMARK(BM_PatchLayer)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

// The reference: the statements of one PATCH, in the order the route runs them, with text parameters
// made ready before the clock starts, all in one transaction on one connection.
struct Pq {
  PGconn* c;
  // Grows by one for each row read, whatever the number of its fields.
  std::size_t cells = 0;
  // Statements other than BEGIN and COMMIT.
  std::size_t statements = 0;
  // Stays set once a statement has failed, so edit can go through its statements and test it a
  // single time at the end.
  bool failed = false;

  // The caller owns the result and has to clear it, as rows does.
  PGresult* run(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> v;
    v.reserve(params.size());
    // The array holds pointers into params, which must live until the call returns. The marker
    // starts with a zero byte, which PostgreSQL text cannot contain, so no real value is taken for
    // NULL.
    for (const auto& p : params) v.push_back(p == kNull ? nullptr : p.c_str());
    PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(v.size()), nullptr, v.data(), nullptr, nullptr, 0);
    if (sql != "BEGIN" && sql != "COMMIT") ++statements;
    // A statement that returns rows, such as an INSERT with RETURNING, ends in PGRES_TUPLES_OK;
    // one without rows ends in PGRES_COMMAND_OK.
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) failed = true;
    return r;
  }
  // The rows as text, as a caller reading them would keep them.
  std::vector<std::vector<std::string>> rows(const std::string& sql, const std::vector<std::string>& params = {}) {
    PGresult* r = run(sql, params);
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < PQntuples(r); ++i) {
      auto& row = out.emplace_back();
      // PQgetvalue points into the result, so each field is copied before PQclear. A NULL field
      // arrives as an empty string.
      for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j), PQgetlength(r, i, j));
    }
    cells += out.size();
    PQclear(r);
    return out;
  }
  // A parameter sent as SQL NULL.
  static inline const std::string kNull = std::string("\0null", 5);
};

// Writes the VALUES lists with parameter numbers running on across the rows: 2 rows of 3 columns
// with default_first give "(DEFAULT, $1, $2, $3), (DEFAULT, $4, $5, $6)". DEFAULT takes no number,
// so cols counts only the real parameters.
std::string placeholders(int rows, int cols, bool default_first) {
  std::string s;
  int next = 1;
  for (int r = 0; r < rows; ++r) {
    s += r ? ", (" : "(";
    if (default_first) s += "DEFAULT, ";
    for (int c = 0; c < cols; ++c) s += fmt::format("{}${}", c ? ", " : "", next++);
    s += ")";
  }
  return s;
}

// Makes a PostgreSQL array literal from the first column, so ids 7 and 9 give "{7,9}" and no rows
// give "{}". The query must therefore return the id first.
std::string id_array(const std::vector<std::vector<std::string>>& rows) {
  std::string a = "{";
  for (std::size_t i = 0; i < rows.size(); ++i) a += (i ? "," : "") + rows[i][0];
  return a + "}";
}

// Parsing the body and writing the long INSERT texts happen once, at construction. The parameter
// lists are still put together in each edit, since they need the ids that the database has just
// returned.
struct Reference {
  struct Item {
    std::string type, uid, payload, gridster;
    std::vector<int> columns;
  };
  std::vector<Item> items;
  // The 200 rows of 9 take 1800 parameters; edit must append them in the order of these columns,
  // without the id.
  std::string insert_items =
      "INSERT INTO settings_item (\"id\", \"create_date\", \"update_date\", \"type\", \"layer_id\", "
      "\"uid\", \"widget_id\", \"svg_id\", \"payload\", \"gridster_settings\") VALUES " +
      placeholders(kItems, 9, true) + " RETURNING id";
  std::string insert_columns = "INSERT INTO settings_item_column (settings_item_id, dataset_id, column_id) VALUES " +
                               placeholders(kTables * kColumnsPerTable, 3, false);
  // The source item comes before the target, and the column before the dataset; edit follows this
  // order.
  std::string insert_bindings =
      "INSERT INTO settings_binding (\"create_date\", \"update_date\", \"settings_item_id\", "
      "\"bind_settings_item_id\", "
      "\"column_id\", \"dataset_id\", \"binding_type\") VALUES " +
      placeholders(kBindings, 7, false) + " RETURNING id";

  explicit Reference(const std::string& body) {
    auto j = nlohmann::json::parse(body);
    for (const auto& s : j["settings"]) {
      Item it{s["type"], s["uid"], s["payload"].dump(), s["gridster_settings"].dump(), {}};
      // Text items keep an empty column list and so add no rows to settings_item_column.
      if (it.type == "table")
        for (const auto& c : s["payload"]["dataOption"]["blocks"][0]["columns"])
          it.columns.push_back(c["column_id"].get<int>());
      items.push_back(std::move(it));
    }
  }

  // The layer's row, items, their bindings and display bindings, as the layer read issues them.
  static void read_layer(Pq& pq) {
    pq.rows("SELECT * FROM layer WHERE id = $1", {"1"});
    auto ids = pq.rows("SELECT * FROM settings_item WHERE layer_id = ANY($1::bigint[]) ORDER BY id", {"{1}"});
    // An empty layer skips this query and so counts one statement fewer. The PATCH that main sends
    // first fills the layer, so the later reads find items.
    if (!ids.empty())
      pq.rows("SELECT * FROM settings_binding WHERE settings_item_id = ANY($1::bigint[]) ORDER BY id", {id_array(ids)});
    pq.rows("SELECT * FROM settings_display_binding WHERE layer_id = $1 ORDER BY id", {"1"});
  }

  // Replaces the content of layer 1 once, in 22 statements between BEGIN and COMMIT when the layer
  // already holds items: three layer reads of 4 and ten others. Returns false on any failure;
  // after an early return the transaction is still open and the caller has to end it.
  bool edit(Pq& pq, const std::string& now) const {
    pq.rows("BEGIN");
    pq.rows(
        "SELECT entity_type, entity_id, owner_id FROM owners WHERE entity_type = $1 AND entity_id = $2 "
        "ORDER BY owner_id LIMIT $3",
        {"project", "1", "1"});
    pq.rows("SELECT * FROM project WHERE id = $1", {"1"});
    read_layer(pq);
    read_layer(pq);
    pq.rows("SELECT count(*) AS count FROM layer WHERE id <> $1 AND project_id = $2 AND name = $3", {"1", "1", "Main"});
    pq.rows(
        "SELECT l.id AS layer_id, s.id AS item_id FROM layer l LEFT JOIN settings_item s ON s.layer_id = l.id "
        "WHERE l.id = $1",
        {"1"});
    // The old items go before the new ones are inserted, so the layer holds 200 items after each
    // edit instead of growing.
    pq.rows("DELETE FROM settings_item WHERE layer_id = $1", {"1"});
    pq.rows("DELETE FROM settings_display_binding WHERE layer_id = $1", {"1"});
    pq.rows(
        "UPDATE layer SET \"update_date\" = $1, \"project_id\" = $2, \"order\" = $3, \"name\" = $4, "
        "\"layer_type\" = $5 WHERE id = $6",
        {now, "1", "1", "Main", "default", "1"});
    std::vector<std::string> p;
    p.reserve(items.size() * 9);
    for (const auto& it : items)
      p.insert(p.end(), {now, now, it.type, "1", it.uid, Pq::kNull, Pq::kNull, it.payload, it.gridster});
    auto ids = pq.rows(insert_items, p);
    // After a failed insert ids is empty, and the indexing below would run past its end. With
    // equal sizes, ids[i] is taken as the id of items[i].
    if (ids.size() != items.size()) return false;
    p.clear();
    for (std::size_t i = 0; i < items.size(); ++i)
      for (int c : items[i].columns) p.insert(p.end(), {ids[i][0], "3", std::to_string(c)});
    pq.rows(insert_columns, p);
    p.clear();
    // Binding 60 links ids[10] to ids[110] on column 120, the same pair that its uids name in the
    // body.
    for (int b = 0; b < kBindings; ++b)
      p.insert(p.end(), {now, now, ids[static_cast<std::size_t>(b % kTables)][0],
                         ids[static_cast<std::size_t>(kTables + b)][0], std::to_string(100 + b % 40), "3", "suggest"});
    pq.rows(insert_bindings, p);
    read_layer(pq);
    pq.rows("COMMIT");
    return !pq.failed;
  }
};

void BM_StatementsThroughLibpq(benchmark::State& state) {
  auto& w = world();
  Reference ref(w.body);
  Pq pq{w.raw};
  for (auto _ : state) {
    auto now = ::tools::types::UTCTime::now().format_rfc3339().value_or("2026-01-01T00:00:00Z");
    if (!ref.edit(pq, now)) {
      state.SkipWithError(PQerrorMessage(w.raw));
      // edit may have returned with its transaction open; it is ended here because later
      // repetitions use the same connection.
      pq.rows("ROLLBACK");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatementsThroughLibpq)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

// Checks and counts one edit of each kind first, then runs the benchmarks and prints their ratio.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto& w = world();
  {
    ::tools::http_client::Client client;
    // Fills the empty layer, so that the recorded PATCH after it replaces 200 items, as the timed
    // ones do.
    if (auto e = patch(client, layer_url(), w.body); !e.empty()) die(e);
    w.statements->start();
    auto e = patch(client, layer_url(), w.body);
    // Recording ends before the outcome is tested and before the reference runs.
    auto seen = w.statements->stop();
    if (!e.empty()) die(e);
    Pq pq{w.raw};
    // Writes the same items and bindings into the same layer, so the benchmarks start from the
    // state a PATCH would leave.
    if (!Reference(w.body).edit(pq, "2026-01-01T00:00:00Z")) die(PQerrorMessage(w.raw));
    std::printf("statements of one PATCH: %zu, of the reference: %zu\n", seen.size(), pq.statements);
    for (const auto& s : seen)
      std::printf("  %7.2f ms  %.100s\n", std::chrono::duration<double, std::milli>(s.elapsed).count(), s.sql.c_str());
  }
  ::tools::testing::RateReporter rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  const double route = rates.median("BM_PatchLayer"), sql = rates.median("BM_StatementsThroughLibpq");
  // Both numbers are rates, so higher is better: 60 PATCHes a second against 100 reference edits
  // print 0.600. Without a rate for the reference it prints 0.000 instead of dividing by zero.
  std::printf(
      "PATCH of a layer (%d items, %d tables, %d bindings) / its statements through libpq: %.3f "
      "(target >= 0.5)\n",
      kItems, kTables, kBindings, sql > 0 ? route / sql : 0);
  // The target is only printed; a ratio below it does not change the exit code.
  return 0;
}
