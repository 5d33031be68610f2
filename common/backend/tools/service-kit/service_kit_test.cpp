// The kit through a tiny service of its own (test-service/), run as a child process: configuration
// errors, the schema check and --force, hooks that overrun their own and the overall limit, and a stop
// signal during the start-up.
#include <signal.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <algorithm>
#include <latch>
#include <mutex>

#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/service-kit/lifecycle.hpp"
#include "common/backend/tools/service-kit/registration.hpp"
#include "common/backend/tools/service-kit/serve.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"

namespace tools::service_kit {
namespace {

using namespace std::chrono_literals;
using tools::testing::Child;

struct Kit : ::testing::Test {
  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), tools::testing::built_binary("service_kit_test_service").string());
    return args;
  }
  std::vector<std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("KIT_TEST_DB", (dir.path() / "kit.db").string());
    return tools::testing::environment_without("KIT_TEST_", extra);
  }
  tools::testing::Exit run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    return tools::testing::run_to_end(argv(std::move(args)), env(std::move(extra)), dir.path());
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  tools::testing::TempDir dir;
};

TEST_F(Kit, CommandLineAndConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out, err;
  };
  // clang-format off
  std::vector<Case> cases = {
      {{"echo", "--format", "env"}, {}, 0, "ENV prefix: kit_test \nDefault config path: /nonexistent/kit-test-service.json\n", ""},
      {{"echo", "--format", "env"}, {{"KIT_TEST_HANG_MS", "250"}}, 0, "KIT_TEST_HANG_MS=250", ""},
      {{"run"}, {{"KIT_TEST_BUILD_MS", "soon"}}, 1, "", "unable to decode into struct"},
      {{"frobnicate"}, {}, 1, "", ""},
      {{}, {}, 1, "", "no command given: run, migrate or echo"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto e = run(c.args, c.env);
    EXPECT_EQ(e.status, c.status) << c.args.size() << e.out << e.err;
    EXPECT_TRUE(has(e.out, c.out)) << e.out;
    EXPECT_TRUE(has(e.err, c.err)) << e.err;
  }
}

TEST_F(Kit, SchemaCheckRefusesWithoutForce) {
  std::map<std::string, std::string> once = {{"KIT_TEST_SERVE_ONCE", "true"}};
  auto refused = run({"run"}, once);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(has(refused.err, "Migrations not fulfilled, use flag --force to start anyway")) << refused.err;
  EXPECT_TRUE(has(refused.err, "checkDB failed")) << refused.err;
  EXPECT_FALSE(has(refused.err, "serving"));

  auto forced = run({"run", "--force"}, once);
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(has(forced.err, "Force start, you must repair database and restart app in standard mode"));
  EXPECT_TRUE(has(forced.err, "serving"));

  // --migrate migrates before the check; then a plain run passes it and a downgrade undoes it.
  auto migrated = run({"run", "--migrate"}, once);
  EXPECT_EQ(migrated.status, 0) << migrated.err;
  EXPECT_FALSE(has(migrated.err, "Migrations not fulfilled"));
  auto plain = run({"run"}, once);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(has(plain.err, "Force start"));
  ASSERT_EQ(run({"migrate", "--downgrade", "1.0.0.0"}).status, 0);  // removes the marker
  EXPECT_EQ(run({"run"}, once).status, 1);

  // A check that cannot open its database is a fatal line and status 1.
  auto broken =
      run({"run"}, {{"KIT_TEST_DB", (dir.path() / "missing" / "x.db").string()}, {"KIT_TEST_SERVE_ONCE", "true"}});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(has(broken.err, "level=fatal")) << broken.err;
}

TEST_F(Kit, HooksThatOverrun) {
  ASSERT_EQ(run({"migrate"}).status, 0);
  // Past its own limit: reported, the next order goes on, and the hook still finishes in the overall one.
  auto late = run({"run"}, {{"KIT_TEST_SERVE_ONCE", "true"},
                            {"KIT_TEST_HANG_MS", "1500"},
                            {"KIT_TEST_HOOK_LIMIT_MS", "100"},
                            {"KIT_TEST_TOTAL_LIMIT_MS", "20000"}});
  EXPECT_EQ(late.status, 0) << late.err;
  EXPECT_TRUE(has(late.err, "shutdown hook first did not finish within 100ms")) << late.err;
  auto second = late.err.find("second done"), first = late.err.find("first done");
  ASSERT_NE(second, std::string::npos) << late.err;
  ASSERT_NE(first, std::string::npos) << late.err;
  EXPECT_LT(second, first);

  // Past the overall limit: the process ends there with the fatal line, not when the hook returns.
  Child hung(argv({"run"}),
             env({{"KIT_TEST_SERVE_ONCE", "true"},
                  {"KIT_TEST_HANG_MS", "600000"},
                  {"KIT_TEST_HOOK_LIMIT_MS", "100"},
                  {"KIT_TEST_TOTAL_LIMIT_MS", "300"}}),
             dir.path());
  auto status = hung.wait_for(30s);
  ASSERT_TRUE(status.has_value()) << "the shut-down waited for the hanging hook";
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(has(hung.err_text(), "termination timed out after 300ms")) << hung.err_text();
}

// A failed start or task ends the process with 1, also when the service's own exit status would say 0.
TEST_F(Kit, FailedStartOrTaskIsNeverStatusZero) {
  ASSERT_EQ(run({"migrate"}).status, 0);
  for (const char* failing : {"KIT_TEST_FAIL_START", "KIT_TEST_FAIL_TASK"}) {
    SCOPED_TRACE(failing);
    auto e = run({"run"}, {{failing, "true"}, {"KIT_TEST_EXIT_ZERO", "true"}});
    EXPECT_EQ(e.status, 1) << e.err;
    EXPECT_TRUE(has(e.err, "second done")) << "the shut-down ran: " << e.err;
  }
}

TEST_F(Kit, StopSignalDuringStartUp) {
  ASSERT_EQ(run({"migrate"}).status, 0);
  Child c(argv({"run"}), env({{"KIT_TEST_BUILD_MS", "1500"}}), dir.path());
  bool building = false;
  for (int i = 0; i < 300 && !building; ++i) {
    building = has(c.err_text(), "building");
    if (!building) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(building) << c.err_text();
  ASSERT_TRUE(c.signal(SIGTERM));
  EXPECT_EQ(c.wait(), 0) << c.err_text();
  auto err = c.err_text();
  auto at = [&](const std::string& s) { return err.find(s); };
  ASSERT_NE(at("received signal 15"), std::string::npos) << err;
  EXPECT_LT(at("building"), at("received signal 15"));
  ASSERT_NE(at("stopping first"), std::string::npos) << err;
  EXPECT_LT(at("stopping first"), at("stopping second"));
  EXPECT_NE(at("second done"), std::string::npos);
}

// In-process: the hooks of one order run together, orders one after the other, failures and overruns
// reported through `after`, the first failure returned once all ran.
TEST(ShutdownHooks, OrdersFailuresAndOverruns) {
  ShutdownHooks hooks;
  std::mutex m;
  std::vector<std::string> ends;
  std::latch both(2);
  std::atomic<bool> release{false};
  // Each waits for the other: run one after the other, the first would overrun its limit.
  auto together = [&](const Ctx&) -> Status {
    both.arrive_and_wait();
    return {};
  };
  hooks.Register(
      2, "late",
      [&](const Ctx&) -> Status {
        for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
        return {};
      },
      50ms);
  hooks.Register(3, "broken", [](const Ctx&) -> Status { return tools::platform::fail("boom"); });
  hooks.Register(1, "a", together, 5s);
  hooks.Register(1, "b", together, 5s);
  EXPECT_EQ(hooks.names(), (std::vector<std::string>{"a", "b", "late", "broken"}));

  ShutdownOptions o;
  o.total_limit = 20s;
  o.after = [&](const HookEnd& e) {
    std::lock_guard l(m);
    ends.push_back(e.name + (e.overran ? " overran" : (*e.result ? " ok" : " failed")));
    if (e.overran) release = true;
  };
  auto st = hooks.Run(o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "shutdown hook broken failed: boom");
  std::lock_guard l(m);
  // "late" is reported at its limit, goes on, and still ends (ok) within the overall limit.
  EXPECT_EQ(std::count(ends.begin(), ends.end(), "late overran"), 1) << fmt::format("{}", fmt::join(ends, ", "));
  EXPECT_EQ(std::count(ends.begin(), ends.end(), "late ok"), 1);
  EXPECT_EQ(std::count(ends.begin(), ends.end(), "broken failed"), 1);
  EXPECT_EQ(std::count(ends.begin(), ends.end(), "a ok") + std::count(ends.begin(), ends.end(), "b ok"), 2);
  EXPECT_EQ(std::count(ends.begin(), ends.end(), "a overran"), 0);
  EXPECT_TRUE(hooks.Run(o));  // a second run has nothing left to run
}

// In-process, without signals: a stop request ends the run, the hooks run, then the tasks are waited for
// and the log copies leave the log.
TEST(Serve, StopRequestEndsTheRunInOrder) {
  auto log = tools::logging::new_logger();
  log->set_output(std::make_shared<tools::logging::DiscardWriter>());
  Runtime rt(log);
  struct Copy : tools::logging::Hook {
    std::vector<tools::logging::Level> levels() const override { return tools::logging::all_levels(); }
    Status fire(tools::logging::Entry&) override { return {}; }
  };
  std::vector<std::string> steps;
  std::mutex m;
  auto step = [&](std::string s) {
    std::lock_guard l(m);
    steps.push_back(std::move(s));
  };
  rt.attach_log_copy(std::make_shared<Copy>(), std::function<void(Copy&)>([&](Copy&) { step("copy released"); }));
  std::stop_source stop;
  ServeOptions o;
  o.watch_signals = false;
  o.stop = stop.get_token();
  std::atomic<bool> hooked{false};
  auto r = Serve(
      rt,
      [&](service_kit::Run& run) -> Status {
        // A task that outlives the run context: it ends only once the hook has run.
        run.go([&](const Ctx&) -> Status {
          for (int i = 0; i < 1000 && !hooked; ++i) std::this_thread::sleep_for(10ms);
          step("task ended");
          return {};
        });
        run.on_shutdown(1, "hook", [&](const Ctx&) -> Status {
          step("hook");
          hooked = true;
          return {};
        });
        stop.request_stop();
        return {};
      },
      o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(steps, (std::vector<std::string>{"hook", "task ended", "copy released"}));
}

// In-process: a start or task that fails before any stop was asked for is the run's failure; one that fails
// once a stop was asked for (a signal during the start-up) failed because of it and leaves the report clean.
TEST(Serve, FailuresBeforeAndAfterAStopRequest) {
  struct Case {
    const char* name;
    bool stop_first;   // the stop is asked for before the failure
    bool start_fails;  // Start fails (else a task)
    bool started_ok, tasks_ok;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"task fails while serving", false, false, true,  false},
      {"start fails",              false, true,  false, true},
      {"task fails on the stop",   true,  false, true,  true},
      {"start fails on the stop",  true,  true,  true,  true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = tools::logging::new_logger();
    log->set_output(std::make_shared<tools::logging::DiscardWriter>());
    Runtime rt(log);
    std::stop_source stop;
    ServeOptions o;
    o.watch_signals = false;
    o.stop = stop.get_token();
    auto r = Serve(
        rt,
        [&](service_kit::Run& run) -> Status {
          if (c.stop_first) {
            stop.request_stop();
            EXPECT_TRUE(run.stop_requested());
          }
          if (c.start_fails) return tools::platform::fail("listen tcp: address already in use");
          run.go([](const Ctx& ctx) -> Status {
            if (ctx.done()) return tools::platform::fail("context canceled");
            return tools::platform::fail("server ended");
          });
          return {};
        },
        o);
    EXPECT_EQ(static_cast<bool>(r.started), c.started_ok);
    EXPECT_EQ(static_cast<bool>(r.tasks), c.tasks_ok);
  }
}

// A gateway stand-in that refuses the first Hellos, then gives an id; it records what it was sent.
struct Gateway : tools::remote::gateway_client::Interface {
  int refusals = 0;
  std::uint64_t id = 0;
  std::mutex m;
  std::vector<tools::remote::gateway_client::RoleModel> models;
  std::vector<std::uint64_t> goodbyes;

  tools::platform::Result<tools::remote::gateway_client::ResponseDiscovery> Discovery(const Ctx&,
                                                                                      const std::string&) override {
    return tools::platform::fail("unused");
  }
  tools::platform::Result<std::string> GetManagerURL(const Ctx&) override { return tools::platform::fail("unused"); }
  bool HealthCheck(const Ctx&, const std::string&) override { return false; }
  bool Goodbye(const Ctx&, const std::string&, std::uint64_t gone) override {
    std::lock_guard l(m);
    goodbyes.push_back(gone);
    return true;
  }
  std::pair<bool, std::uint64_t> Hello(const Ctx&, const std::string&,
                                       const tools::remote::gateway_client::RoleModel& model) override {
    std::lock_guard l(m);
    models.push_back(model);
    if (static_cast<int>(models.size()) <= refusals) return {false, 0};
    return {true, id};
  }
};

// The role model goes with every Hello; the lines go to the service's own sink; the registered callback
// sees the id after the success line; Goodbye hands the id back (or 0 when asked to without one).
TEST(Registration, CarriesTheRoleModelAndReportsTheId) {
  auto log = tools::logging::new_logger();
  log->set_output(std::make_shared<tools::logging::DiscardWriter>());
  tools::remote::gateway_client::RoleModel model;
  model.module_access = true;
  model.default_user_codes = {4, 8};

  struct Case {
    const char* name;
    int refusals;
    bool cancel;  // the run ends during the retries
    std::vector<std::string> lines;
    std::vector<std::uint64_t> goodbyes;
  };
  const std::vector<Case> cases = {
      {"registered after two refusals",
       2,
       false,
       {"error refused", "debug retry", "error refused", "debug retry", "info service registry success",
        "registered 77"},
       {77}},
      {"stopped while retrying, no stopped line", 1000, true, {}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = std::make_shared<Gateway>();
    gw->refusals = c.refusals;
    gw->id = 77;
    std::mutex m;
    std::vector<std::string> lines;
    auto add = [&](std::string s) {
      std::lock_guard l(m);
      lines.push_back(std::move(s));
    };
    RegistrationOptions o;
    o.failure_line = c.cancel ? "" : "refused";
    o.stopped_context.clear();
    o.retry_lines_to_debug = true;
    o.goodbye_without_id = true;
    o.role_model = [&] { return model; };
    o.on_registered = [&](std::uint64_t id) { add("registered " + std::to_string(id)); };
    o.line = [&](tools::logging::Level level, const std::string& text) {
      add(std::string(tools::logging::level_text(level)) + " " + (text.starts_with("Retrying in") ? "retry" : text));
    };
    auto [ctx, cancel] = Ctx().with_cancel();
    o.configure_backoff = [&, cancel = cancel](tools::backoff::SigmoidBackoff& b) {
      b.sleep = [&, cancel](const Ctx& x, std::chrono::seconds) {
        if (c.cancel) cancel();
        return !x.done();
      };
    };
    Registration reg(gw, "http://127.0.0.1:1/", log, std::move(o));
    EXPECT_TRUE(reg.Run(ctx));
    EXPECT_TRUE(reg.Goodbye(Ctx()));
    if (c.cancel) {
      for (const auto& l : lines) EXPECT_FALSE(l.starts_with("error")) << l;
    } else {
      EXPECT_EQ(lines, c.lines);
    }
    EXPECT_EQ(gw->goodbyes, c.goodbyes);
    ASSERT_FALSE(gw->models.empty());
    for (const auto& sent : gw->models) EXPECT_EQ(sent, model);
  }
}

// A shut-down past its overall limit calls the run's overrun callback with the time-out before the log's
// fatal line (here the log's exit is a no-op).
TEST(Serve, OverrunCallbackSeesTheTimeOut) {
  auto log = tools::logging::new_logger();
  log->set_output(std::make_shared<tools::logging::DiscardWriter>());
  Runtime rt(log);
  rt.end_now = [](int) {};
  ServeOptions o;
  o.watch_signals = false;
  std::stop_source stop;
  o.stop = stop.get_token();
  std::atomic<bool> release{false};
  std::string seen;
  auto r = Serve(
      rt,
      [&](service_kit::Run& run) -> Status {
        run.shutdown().total_limit = 200ms;
        run.on_shutdown(1, "stuck", [&](const Ctx&) -> Status {
          for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
          return {};
        });
        run.on_overrun([&](const Error& e) {
          seen = e.what();
          release = true;
        });
        stop.request_stop();
        return {};
      },
      o);
  EXPECT_FALSE(r.hooks);
  EXPECT_EQ(seen, "termination timed out after 200ms");
}

}  // namespace
}  // namespace tools::service_kit
