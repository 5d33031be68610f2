/*
 * Runs scripts in separate Python processes and tracks them by uid. PyDaemonRun takes a port from
 * the table, starts a process on it, waits until it answers a ping and registers it; the uid it
 * returns is what InitScript, ExecScript and CloseScript look up. Timeouts, closing, idle sweeps
 * and shut-down end in PyDaemon::Kill, which also hands the port back. The registry and the count
 * of starting daemons share one lock, while the port table has its own, so Kill may run with the
 * registry locked.
 */
#include "services/datashaper/internal/py-script-service/service.hpp"

#include <uuid/uuid.h>

#include <fmt/format.h>

#include "common/backend/tools/platform/duration.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace services::datashaper::py_script_service {

using tools::platform::Error;
using tools::platform::fail;
using tools::server_errors::ServiceError;

namespace {

ServiceError bad_request(std::string message, Error source) {
  ServiceError e(tools::server_errors::kBadRequest, "Bad request", std::move(message), 400);
  e.with_source(std::move(source));
  return e;
}

// The call's context ran out (the transport's own timer may fire a moment before the context counts as
// ended) while the caller's did not.
bool past_limit(const Ctx& limited, const Ctx& caller) {
  // A context without a deadline counts as an hour away, so it is not past its limit. With a limit
  // of 120 s this turns true from 119.95 s on; a caller that has gone gives false, so its daemon
  // is not killed as stuck.
  return limited.remaining().value_or(std::chrono::hours(1)) <= std::chrono::milliseconds(50) && !caller.done();
}

}  // namespace

std::vector<std::string> DaemonEnvironment() { return {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}; }

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

// ---- free ports

FreePorts::FreePorts(int min, int max) {
  // Both ends are included: 5000 to 6000 gives 1001 ports. With min above max the table stays
  // empty and take() fails.
  for (int p = min; p <= max; ++p) {
    free_.push_back(p);
    taken_[p] = false;
  }
}

Result<std::pair<int, std::function<void()>>> FreePorts::take() {
  std::lock_guard l(m_);
  if (free_.empty()) return fail("free port not found");
  int port = free_.front();
  free_.pop_front();
  taken_[port] = true;
  // The release function points at this table, which must outlive it.
  return std::pair<int, std::function<void()>>{port, [this, port] { release(port); }};
}

void FreePorts::release(int port) {
  std::lock_guard l(m_);
  auto it = taken_.find(port);
  // A port that is unknown or already free is ignored, so it cannot stand in the queue twice.
  if (it == taken_.end() || !it->second) return;
  it->second = false;
  free_.push_back(port);
}

std::size_t FreePorts::free_count() const {
  std::lock_guard l(m_);
  return free_.size();
}

// ---- one daemon

PyDaemon::PyDaemon(int port, std::shared_ptr<tools::process::Process> cmd, std::function<void()> free_port,
                   std::string secret, std::shared_ptr<tools::logging::Logger> log)
    : port_(port),
      cmd_(std::move(cmd)),
      free_port_(std::move(free_port)),
      secret_(std::move(secret)),
      log_(std::move(log)) {}

void PyDaemon::Kill() {
  auto st = cmd_->kill(9);
  // A failed kill of a process that has already ended is no error, so it is logged only while the
  // process still runs.
  if (!st && cmd_->running()) log_->errorf("py_script_service PyDaemon Kill Kill failed: {}", st.error().what());
  // Kill can run more than once for a daemon, as when a timed-out load is closed afterwards. By
  // then the port may belong to a new daemon, and the taken_ check in release() could not tell the
  // two apart.
  std::call_once(freed_, [this] { free_port_(); });
}

// ---- the service

Service::Service(Options options, py_script_client::InterfacePtr client, tools::platform::TimerService& timers,
                 std::shared_ptr<tools::logging::Logger> log, std::shared_ptr<tools::platform::Clock> clock)
    : o_(std::move(options)),
      client_(std::move(client)),
      timers_(timers),
      log_(std::move(log)),
      clock_(std::move(clock)),
      ports_(o_.port_range_min, o_.port_range_max) {
  if (!client_ || !log_ || !clock_) throw std::runtime_error("py_script_service NewPyScriptService: is nil!");
}

// Runs before the members are destroyed: Kill still needs the port table.
Service::~Service() { CloseAll(); }

Result<std::string> Service::PyDaemonRun(const Ctx& ctx) {
  {
    std::unique_lock l(m_);
    // Checked and reserved under one lock, so two opens cannot both take the last place: 49
    // running and 1 starting make 50, and the next is refused.
    if (running_.size() + starting_ >= o_.max_open_scripts) {
      ServiceError e("too many requests", "Too many requests", "too many open scripts", 429);
      e.with_source(Error(fmt::format("at most {} scripts may be open at once", o_.max_open_scripts)));
      return fail(e.error());
    }
    ++starting_;
  }
  // Gives the reserved place back on every way out. On success the lock taken in the loop is
  // released first, being in an inner scope; otherwise this destructor would wait for m_ forever.
  struct Started {
    Service& s;
    ~Started() {
      std::unique_lock l(s.m_);
      --s.starting_;
    }
  } started{*this};
  for (int attempt = 0;; ++attempt) {
    if (attempt == o_.attempts) return fail("cant run python daemon. too many attempts");
    auto taken = ports_.take();
    if (!taken) {
      log_->with_ctx(ctx).errorf("py_script_service service pyDaemonRun takeFreePort failed: {}; try: {}",
                                 taken.error().what(), attempt);
      if (!ctx.sleep_for(o_.no_port_sleep)) return fail("context done");
      continue;
    }
    auto [port, release] = std::move(*taken);
    std::string secret = py_script_client::RandomToken();
    tools::process::Spec spec;
    spec.path = o_.python_path;
    spec.args = {"-c", o_.daemon_code, std::to_string(port)};
    // Sent through stdin because command-line arguments show in process listings.
    spec.stdin_data = secret + "\n";
    spec.limits.address_space_bytes = o_.memory_limit_bytes;
    spec.limits.cpu_seconds = o_.cpu_limit_seconds;
    spec.limits.file_size_bytes = 0;
    spec.limits.processes = 0;
    spec.inherit_env = false;
    spec.env = DaemonEnvironment();
    auto cmd = tools::process::Process::start(spec);
    if (!cmd) {
      // No PyDaemon owns the release function yet, so the port goes back by hand.
      release();
      return fail_wrap(cmd.error(), "py_script_service service pyDaemonRun Start failed");
    }
    auto d = std::make_shared<PyDaemon>(port, std::move(*cmd), std::move(release), std::move(secret), log_);
    // Set before the daemon is registered: its initial value is the epoch, and the next sweep
    // would kill it.
    d->set_time_to_kill(clock_->now() + o_.idle_ttl);
    if (auto st = wait_start(ctx, *d); !st) {
      log_->with_ctx(ctx).errorf("py_script_service service pyDaemonRun waitStart failed: {}; try: {}",
                                 st.error().what(), attempt);
      d->Kill();
      continue;
    }
    std::string uid = NewUUID();
    std::unique_lock l(m_);
    running_[uid] = std::move(d);
    return uid;  // counted as running before it stops counting as starting
  }
}

// Polls until a ping succeeds with this daemon's secret. The deadline is looked at after a failed
// ping, so a ping of up to 1 s can carry the wait past start_wait.
Status Service::wait_start(const Ctx& ctx, PyDaemon& d) {
  auto deadline = std::chrono::steady_clock::now() + o_.start_wait;
  for (;;) {
    if (!ctx.sleep_for(o_.ping_interval)) return fail("context done");
    if (client_->Ping(ctx.with_timeout(std::chrono::seconds(1)), d.port(), d.secret())) return {};
    // A daemon that has ended (its port was taken, say) will not answer later either.
    if (!d.running() || std::chrono::steady_clock::now() > deadline) {
      return fail(fmt::format("timeout. python server did not started. The port may be already in use: {}", d.port()));
    }
  }
}

// The shared pointer keeps the daemon object valid for the caller after the lock is gone, even if
// a sweep erases the entry meanwhile.
Result<std::shared_ptr<PyDaemon>> Service::get(const std::string& uid) const {
  std::shared_lock l(m_);
  auto it = running_.find(uid);
  if (it == running_.end()) {
    return fail(ServiceError(tools::server_errors::kNotFound, "", fmt::format("daemon not found by uid: {}", uid), 404)
                    .error());
  }
  return it->second;
}

std::shared_ptr<PyDaemon> Service::daemon(const std::string& uid) const {
  auto d = get(uid);
  return d ? *d : nullptr;
}

Status Service::InitScript(const Ctx& ctx, const std::string& uid, const std::string& code) {
  auto d = KV_TRY(get(uid));
  d->set_time_to_kill(clock_->now() + o_.idle_ttl);
  Ctx load_ctx = ctx.with_timeout(o_.init_timeout);
  auto r = client_->InitScript(load_ctx, d->port(), d->secret(), code);
  if (!r && past_limit(load_ctx, ctx)) {
    // The top level is still running: its daemon is not used again (the caller closes the script).
    d->Kill();
    return fail(bad_request("bad script", Error(fmt::format("script load exceeded the time limit of {}",
                                                            tools::platform::format_duration(o_.init_timeout))))
                    .error());
  }
  // An answer over the size bound is put down to the script, hence a 400; other transport failures
  // are passed on wrapped.
  if (!r && r.error().is<tools::http_client::BodyTooLarge>()) return fail(bad_request("bad script", r.error()).error());
  if (!r) return fail_wrap(r.error(), "py_script_service service InitScript InitScript failed");
  if (!r->error.empty()) return fail(bad_request("bad script", Error(r->error)).error());
  return {};
}

Result<std::string> Service::ExecScript(const Ctx& ctx, const std::string& uid, const std::string& request) {
  auto d = get(uid);
  if (!d) return fail_wrap(d.error(), "py_script_service service ExecScript get failed");
  (*d)->set_time_to_kill(clock_->now() + o_.idle_ttl);
  Ctx call_ctx = ctx.with_timeout(o_.call_timeout);
  auto r = client_->ExecScript(call_ctx, (*d)->port(), (*d)->secret(), request);
  if (r) return r;
  Error cause = r.error();
  if (past_limit(call_ctx, ctx)) {
    // The call ran past its limit: the daemon is stuck in the user's code and is not used again.
    log_->with_ctx(ctx).warnf("py_script_service service ExecScript: call of {} exceeded {}, daemon killed", uid,
                              tools::platform::format_duration(o_.call_timeout));
    remove(uid, *d);
    cause = Error(
        fmt::format("script call exceeded the time limit of {}", tools::platform::format_duration(o_.call_timeout)));
  } else if (!(*d)->running()) {
    // The daemon has ended (a limit of its own, say): forget it and free its port.
    remove(uid, *d);
  }
  return fail(bad_request("bad arguments", cause).error());
}

// Kills before taking m_, so lookups are not held up by it. Comparing the pointer makes sure the
// entry erased is this daemon's; one already erased by a sweep is skipped.
void Service::remove(const std::string& uid, const std::shared_ptr<PyDaemon>& d) {
  d->Kill();
  std::unique_lock l(m_);
  auto it = running_.find(uid);
  if (it != running_.end() && it->second == d) running_.erase(it);
}

Status Service::CloseScript(const std::string& uid) {
  auto d = KV_TRY(get(uid));
  remove(uid, d);
  return {};
}

void Service::Sweep() {
  auto now = clock_->now();
  std::unique_lock l(m_);
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->second->time_to_kill() < now) {
      log_->infof("Time to kill unused daemon: {}", it->first);
      it->second->Kill();
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
}

// Blocks the calling thread while the timer does the sweeps. sleep_for returns false when ctx
// ends, whatever is left of the hour, and the timer is then cancelled.
void Service::RunGC(const Ctx& ctx) {
  auto id = timers_.every(o_.gc_period, [this] { Sweep(); });
  while (ctx.sleep_for(std::chrono::hours(1))) {}
  timers_.cancel(id);
}

void Service::CloseAll() {
  std::unique_lock l(m_);
  for (auto& [uid, d] : running_) d->Kill();
  running_.clear();
}

std::size_t Service::open_scripts() const {
  std::shared_lock l(m_);
  return running_.size();
}

}  // namespace services::datashaper::py_script_service
