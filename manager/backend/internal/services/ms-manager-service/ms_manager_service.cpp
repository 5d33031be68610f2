/*
 * Runs plug-ins as child processes, named by their executable, and hands out the objects through
 * which they are called. Get leads through start to run_plugin_server, which spawns the process,
 * gives it a watcher thread and waits until it answers; start then connects the client and asks
 * for the description. When a process ends, its watcher wakes any waiting start, has its loads
 * rejected and restarts it unless the stop was intended. A mutex per name orders starts and stops
 * of one plug-in, while m_ guards the shared maps and the stopping flag. Where both are held, the
 * name's mutex is taken first.
 */
#include "manager/backend/internal/services/ms-manager-service/ms_manager_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <openssl/rand.h>

#include "common/backend/service/rpc_client.hpp"
#include "common/backend/service/rpc_server.hpp"
#include "common/backend/source-plugins/upload_file.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/fsutil/fsutil.hpp"
#include "common/backend/tools/process/process.hpp"
#include "common/backend/tools/redact/redact.hpp"

namespace manager::internal::services::ms_manager_service {

namespace fs = std::filesystem;
namespace proc = ::tools::process;
using ::tools::platform::Ctx;
using ::tools::platform::fail;
using ::tools::platform::fail_wrap;

// The name becomes part of the paths of the executable, the socket and the PID file, so it must be
// a single path component: "csv-1.2" passes, "a/b" and ".." do not. The lambda takes unsigned char
// because isalnum is undefined for negative values.
bool ValidPluginName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

namespace {

// The end of a process as its watcher saw it, for the start wait.
struct EndSignal {
  // Guards ended and status, which the watcher writes together; status means something only once
  // ended is true.
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  proc::ExitStatus status;
};

// One started process with its end signal.
struct Child {
  // Shared by the instance and the watcher. Each start makes a new Child, so comparing Child
  // pointers tells whether a process is still the current one of its name.
  std::shared_ptr<proc::Process> process;
  std::shared_ptr<EndSignal> end = std::make_shared<EndSignal>();
  std::string secret;  // the handshake secret of a TCP plug-in ("" on a Unix socket)
};

// 32 random bytes in hexadecimal.
std::string new_secret() {
  // The result has 64 characters, since {:02x} keeps leading zeros (10 becomes "0a"). An empty
  // result means that no random bytes were to be had, and the start is then refused.
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

class processManager final : public Interface {
 public:
  processManager(std::shared_ptr<repository::plugins_repo::Repository> plugins, RejectLoads reject, Settings s)
      : plugins_(::tools::di::NotNil(std::move(plugins))), reject_(std::move(reject)), s_(std::move(s)) {
    if (!s_.info) s_.info = [](const std::string&) {};
    if (!s_.warn) s_.warn = [](const std::string&) {};
    if (!s_.error) s_.error = [](const std::string&) {};
    tcp_ = s_.plugin_network == "tcp";
    std::error_code ec;
    // Resolved because is_plugin_process compares it with the target of a /proc link, which is a
    // resolved path. If resolving fails it is empty, and no process is then recognised by its
    // path.
    plugins_dir_ = fs::weakly_canonical(fs::path(s_.plugins_path), ec).string();
    // Get increments before use, so with a base of 2000 the first plug-in gets port 2001.
    addr_cursor_ = s_.tcp_port_base;
    // A problem with the folder does not stop the construction; it is kept in folder_error_ and
    // returned by the starts that follow.
    prepare_socket_folder();
  }
  // The watcher threads use this object, so they must be joined before its members go.
  ~processManager() override { Shutdown(); }

  std::vector<::service::ColumnInfo> ConvertColumnAppToService(const std::vector<models::Column>& columns) override {
    std::vector<::service::ColumnInfo> out;
    out.reserve(columns.size());
    for (const auto& c : columns) {
      ::service::ColumnInfo i;
      i.Name = c.Name;
      // The source path of the application's column is what the plug-in receives as Path.
      i.Path = c.SourcePath;
      i.Type = c.FieldType;
      out.push_back(std::move(i));
    }
    return out;
  }
  std::vector<::service::FieldValue> ConvertConnect(const std::vector<app_models::DatasourceField>& fields) override {
    std::vector<::service::FieldValue> out;
    // Name and value are carried over; the third member stays empty.
    for (const auto& f : fields) out.push_back({f.Name, f.Value, {}});
    return out;
  }
  std::vector<::service::FieldValue> ConvertQuery(const std::vector<models::DatasetField>& fields) override {
    std::vector<::service::FieldValue> out;
    for (const auto& f : fields) out.push_back({f.Name, f.Value, {}});
    return out;
  }

  // Sets the instance's ForceStop flag along with the kill, so the watcher does not restart the
  // plug-in; the next Get does. A name that is not allowed is ignored without an error.
  void ForceStop(const std::string& name) override {
    if (!ValidPluginName(name)) return;
    std::lock_guard l(*slot(name));
    force_stop(name);
  }

  Result<std::shared_ptr<MsPoint>> Get(const std::string& name) override {
    if (!ValidPluginName(name))
      return fail(fmt::format("ms_manager_service service Get failed: plug-in name {:?} is not allowed", name));
    // Held for the whole start, so of two callers asking for the same new plug-in one starts it
    // and the other then finds the instance. Other names are not held up.
    std::lock_guard l(*slot(name));
    if (auto inst = instances_.Load(name)) {
      // Set by a deliberate stop, or left set by a restart that failed. The reload reuses this
      // same instance, so inst is still the right one to return afterwards.
      if (inst->ForceStop.load()) {
        if (auto st = reload(name); !st) return fail_wrap(st.error(), "ms_manager_service service Get Reload failed");
      }
      return inst;
    }
    // The port is used up even on a Unix socket, where the address is made from the name instead.
    const int64_t port = ++addr_cursor_;
    auto inst = start(name, port);
    if (!inst) {
      // The failed instance was not stored, so force_stop cannot reach its process through
      // instances_ and finds it by the PID file.
      force_stop(name);
      return fail_wrap(inst.error(), "ms_manager_service service Get Start failed");
    }
    // Stored only after the plug-in has answered and its status is recorded, so other callers do
    // not get a half-started one.
    instances_.Store(name, *inst);
    return inst;
  }

  // Works from the descriptions already cached and calls no plug-in. One that was not started, or
  // has no cached description, is therefore left out.
  std::vector<std::string> ListSql() override {
    std::vector<std::string> out;
    for (const auto& [name, inst] : instances_.All()) {
      auto info = inst->cache_info();
      if (!info) continue;
      for (const auto& f : info->QueryFields) {
        if (f.Name == "sql") {
          // Ends the search at the first match, so a name is listed once even if several of its
          // fields are called "sql".
          out.push_back(name);
          break;
        }
      }
    }
    return out;
  }

  Status Reload(const std::string& name) override {
    if (!ValidPluginName(name)) return fail("ms_manager_service service Reload failed: plug-in name is not allowed");
    std::lock_guard l(*slot(name));
    return reload(name);
  }

  Result<std::shared_ptr<MsPoint>> Start(const std::string& name) override {
    if (!ValidPluginName(name)) return fail("ms_manager_service service Start failed: plug-in name is not allowed");
    std::lock_guard l(*slot(name));
    auto inst = instances_.Load(name);
    return start(name, inst ? inst->Index : addr_cursor_.load());
  }

  // The flag is set first, so that run_plugin_server refuses new processes while the present ones
  // are being stopped. A second call returns at once, which lets the destructor call this again
  // after an explicit shut-down.
  void Shutdown() override {
    {
      std::lock_guard l(m_);
      if (stopping_) return;
      stopping_ = true;
    }
    // A reload may be sleeping in its pause with the name's mutex held. Without the wake-up the
    // loop below would wait for the rest of that pause.
    pause_cv_.notify_all();
    for (const auto& [name, inst] : instances_.All()) {
      // Waits for a start or reload of this name that is already under way; the kill then reaches
      // the process it produced.
      std::lock_guard l(*slot(name));
      force_stop(name);
    }
    // Watchers end once their process has; a watcher never starts another process from here on.
    while (true) {
      std::map<std::uint64_t, std::jthread> ws;
      {
        // The threads are taken out under the lock but joined without it, because a finishing
        // watcher needs m_ itself in stopping() and retire(). The loop repeats in case a start
        // that was under way registered another watcher meanwhile.
        std::lock_guard l(m_);
        ws.swap(watchers_);
      }
      if (ws.empty()) break;
      ws.clear();  // joins
    }
    // Declared outside the block, so the join in its destructor runs after m_ is released.
    std::jthread last;
    {
      std::lock_guard l(m_);
      last = std::move(ended_watcher_);
    }
  }

  std::size_t Watchers() override {
    std::lock_guard l(m_);
    return watchers_.size() + (ended_watcher_.joinable() ? 1 : 0);
  }

 private:
  // Gives the mutex of one name, made on first use. Entries are not removed from slots_, so
  // everyone locks the same mutex, and it outlives the temporary pointer in callers such as
  // lock_guard l(*slot(name)). m_ is free again before the caller locks the result.
  std::shared_ptr<std::mutex> slot(const std::string& name) {
    std::lock_guard l(m_);
    auto& p = slots_[name];
    if (!p) p = std::make_shared<std::mutex>();
    return p;
  }
  bool stopping() {
    std::lock_guard l(m_);
    return stopping_;
  }

  // For a plug-in named "csv" the file is "p-csv.sock", with "p-csv.pid" beside it.
  std::string socket_path(const std::string& name) const {
    return (fs::path(s_.plugin_socket_path) / fmt::format("p-{}.sock", name)).string();
  }
  std::string pid_path(const std::string& name) const {
    return (fs::path(s_.plugin_socket_path) / fmt::format("p-{}.pid", name)).string();
  }
  std::string address(const std::string& name, int64_t port) const {
    return tcp_ ? fmt::format("localhost:{}", port) : socket_path(name);
  }
  const char* network() const { return tcp_ ? "tcp" : "unix"; }

  void prepare_socket_folder() {
    const std::string& dir = s_.plugin_socket_path;
    // The mode applies to folders made here; one that exists already keeps its own, hence the
    // checks on type and owner below.
    if (int e = ::tools::fsutil::MkdirAll(dir, 0700); e != 0) {
      folder_error_ = fmt::format("socket folder {} cannot be made: {}", dir, std::strerror(e));
      return;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      folder_error_ = fmt::format("socket folder {} is not a folder", dir);
    } else if (st.st_uid != ::geteuid()) {
      folder_error_ = fmt::format("socket folder {} belongs to another user", dir);
    }
  }

  // The start of one process (runPluginServer, then the client and the description).
  Result<std::shared_ptr<MsPoint>> start(const std::string& name, int64_t port) {
    // Returns with the process running, the client connected, the description answered and the
    // status recorded. On an error the process may still be running: Get stops it itself, and
    // after a failed reload the next reload does so first. The caller holds the name's mutex.
    auto inst = run_plugin_server(name, port);
    if (!inst) return fail_wrap(inst.error(), "ms_manager_service service Start runPluginServer failed");
    // makePluginClient
    if (auto old = (*inst)->client()) old->close();
    // A Unix socket needs no secret, so there the child's is empty.
    auto child = std::static_pointer_cast<Child>((*inst)->process());
    auto client = ::service::RpcClient::dial(network(), (*inst)->Address, child ? child->secret : std::string());
    if (!client) {
      return fail_wrap(client.error().wrap("ms_manager_service service makePluginClient Dial failed"),
                       "ms_manager_service service Start makePluginClient failed");
    }
    (*inst)->set_client(*client);
    // The start's own bound: the plug-in answers its first call and the registry records it running.
    const Ctx start_ctx = Ctx().with_timeout(s_.start_timeout);
    if (auto info = (*inst)->Info(start_ctx); !info)
      return fail_wrap(info.error(), "ms_manager_service service Start Info failed");
    // The counterpart of the false written by force_stop; it comes last, so a plug-in that never
    // answered is not recorded as running.
    if (auto st = plugins_->UpdateStatus(start_ctx, name, true); !st) {
      return fail_wrap(st.error(), "ms_manager_service service Start Update failed");
    }
    return inst;
  }

  Result<std::shared_ptr<MsPoint>> run_plugin_server(const std::string& name, int64_t port) {
    if (stopping()) return fail("ms_manager_service service runPluginServer Start failed: the manager is stopping");
    if (!folder_error_.empty())
      return fail("ms_manager_service service runPluginServer Start failed: " + folder_error_);
    const std::string addr = address(name, port);
    // A socket file left behind would make the new process fail to bind the address. A file that
    // is not there is no error for fs::remove.
    if (!tcp_) {
      std::error_code ec;
      fs::remove(addr, ec);
      if (ec) s_.error("ms_manager_service service clearSocket Remove failed: " + ec.message());
    }
    // Ends whatever still runs under this name, including a process from an earlier run of the
    // manager that is known only by its PID file.
    force_stop(name);

    const std::string exe = (fs::path(s_.plugins_path) / name).string();
    proc::Spec spec;
    spec.path = exe;
    spec.args = {"run", "--network", network(), "--address", addr, "--name", name};
    const std::string prefix = fmt::format("[plugin - {}]", name);
    auto info = s_.info;
    // The log function is captured by value, so the callback does not refer to the manager object.
    // Lines pass through the redaction before they are logged.
    spec.output = [prefix, info](std::string_view line) { info(prefix + " " + ::tools::redact::dsn(line)); };
    if (!s_.upload_path.empty()) {
      std::error_code ec;
      // Made absolute so that the plug-in finds the folder whatever its working directory is.
      const auto uploads = fs::absolute(s_.upload_path, ec);
      spec.env.push_back(std::string(::source_plugins::kUploadFolderEnv) + "=" +
                         (ec ? s_.upload_path : uploads.string()));
    }
    auto child = std::make_shared<Child>();
    if (tcp_) {
      child->secret = new_secret();
      if (child->secret.empty())
        return fail("ms_manager_service service runPluginServer Start failed: no random bytes");
      // Handed over in the environment and not among the arguments, because process listings show
      // those.
      spec.env.push_back(std::string(::service::kPluginSecretEnv) + "=" + child->secret);
    }
    auto started = proc::Process::start(spec);
    if (!started) return fail_wrap(started.error(), "ms_manager_service service runPluginServer Start failed");
    child->process = *started;
    save_pid(name, child->process->pid());

    // A restart reuses the instance: its name, port and address stay as they are (other threads read them).
    auto inst = instances_.Load(name);
    if (!inst) {
      inst = std::make_shared<MsPoint>();
      inst->Name = name;
      inst->Index = port;
      inst->Address = addr;
      inst->set_call_timeout(s_.call_timeout);
    }
    // Must precede the watcher, which compares the instance's process with its own child to see
    // whether it is still current.
    inst->set_process(child);
    // Must precede the wait, which learns of an early end only through the signal the watcher
    // sets.
    start_watcher(name, child);
    if (auto st = wait_for_start(addr, *child); !st) {
      return fail_wrap(st.error(), "ms_manager_service service runPluginServer waitForStart failed");
    }
    return inst;
  }

  // Alternates between waiting for the end of the process and trying to connect, until one happens
  // or start_timeout has passed. With a timeout of 1000 ms and a poll of 100 ms that is about ten
  // attempts at most. An exit with code 0 also ends the wait without an error; the dial in start
  // then decides.
  Status wait_for_start(const std::string& addr, Child& child) {
    const auto deadline = std::chrono::steady_clock::now() + s_.start_timeout;
    while (true) {
      {
        std::unique_lock l(child.end->m);
        child.end->cv.wait_for(l, s_.start_poll, [&] { return child.end->ended; });
        if (child.end->ended) {
          if (child.end->status.exited() && child.end->status.code == 0) return {};
          return fail(child.end->status.text());
        }
      }
      // This connection is only a probe and is closed at once; start opens the one that is kept.
      if (auto c = ::service::RpcClient::dial(network(), addr, child.secret); c) {
        (*c)->close();
        return {};
      }
      // Tested after the dial, so at least one attempt is made however short the timeout.
      if (std::chrono::steady_clock::now() >= deadline) {
        (void)child.process->kill(SIGKILL);
        // Report the kill once it has happened: the watcher marks the end when the process is reaped.
        std::unique_lock l(child.end->m);
        // Bounded too, so a process that cannot be reaped does not hold up the caller, who has the
        // name's mutex.
        child.end->cv.wait_for(l, std::chrono::seconds(5), [&] { return child.end->ended; });
        return fail(fmt::format("the plug-in did not answer within {} ms and was killed", s_.start_timeout.count()));
      }
    }
  }

  // The watcher runs under the lock's cover until it is registered: its retirement looks itself up.
  void start_watcher(const std::string& name, std::shared_ptr<Child> child) {
    std::lock_guard l(m_);
    const auto id = next_watcher_++;
    // The thread holds its own reference to the child, so the process object lives until the
    // watcher is done, even if a restart has replaced it in the instance.
    watchers_.emplace(id, std::jthread([this, id, name, child] {
                        watch(name, child);
                        retire(id);
                      }));
  }

  // The last act of a watcher: it cannot join itself, so it takes the place of the watcher that ended before
  // it and joins that one (whose own last act was this step, so the join is short). A plug-in that keeps
  // crashing thus holds its running watcher and at most one ended one, never one per restart. At shut-down
  // Shutdown() holds the watchers and joins them itself.
  void retire(std::uint64_t id) {
    // Declared before the locked block so that its destructor joins after m_ is released. If
    // watcher 1 has ended and watcher 2 retires, 2 takes over ended_watcher_ and joins 1; 2 is
    // joined by the next one or by Shutdown.
    std::jthread previous;
    {
      std::lock_guard l(m_);
      auto it = watchers_.find(id);
      // Shutdown has taken the map and joins this thread itself.
      if (it == watchers_.end()) return;
      previous = std::exchange(ended_watcher_, std::move(it->second));
      watchers_.erase(it);
    }
    // previous is joined here
  }

  void watch(const std::string& name, const std::shared_ptr<Child>& child) {
    // Blocks for the whole life of the process.
    auto status = child->process->wait();
    {
      // The signal must be given before the name's mutex is taken further down: a start waiting in
      // wait_for_start holds that mutex, and would otherwise not notice the end before its
      // timeout.
      std::lock_guard l(child->end->m);
      child->end->ended = true;
      child->end->status = status;
    }
    child->end->cv.notify_all();
    // Ended by the manager's own shut-down (a stop during the start-up included): the ordinary end.
    const std::string ended = fmt::format("[plugin: {}]{}", name, status.text());
    if (stopping()) {
      s_.info(ended);
    } else {
      s_.error(ended);
    }
    // During a first start no instance is stored yet, so a process that dies then is not restarted
    // here; the failed start reports it to its caller.
    auto inst = instances_.Load(name);
    // A process that a restart has replaced already is nobody's concern any more.
    if (!inst || inst->process() != child) return;
    // At the manager's own shut-down the loads are left to the next start, which fails them as "server
    // shutdown".
    if (stopping()) return;
    // Done without the name's mutex, so other callers are not blocked during these calls.
    reject_plugin_tasks(name, *inst);
    std::lock_guard l(*slot(name));
    // Checked again under the mutex, since another thread may have stopped or replaced the process
    // while this one waited. ForceStop is also still set when the process died during a reload
    // that failed; the plug-in then stays down until the next Get or Reload, and does not restart
    // in a loop.
    if (inst->process() != child || inst->ForceStop.load()) return;
    if (auto st = reload(name); !st) s_.error(st.error().what());
  }

  void reject_plugin_tasks(const std::string& name, MsPoint& inst) {
    auto info = inst.Info(Ctx().with_timeout(s_.call_timeout));
    if (!info) {
      s_.error("ms_manager_service service rejectPluginTasks Info failed: " + info.error().what());
      return;
    }
    // Goes on only if at least one of the plug-in's types is 2 or lower: types 1 and 3 together
    // qualify, 3 alone or an empty list does not.
    if (!std::any_of(info->Type.begin(), info->Type.end(), [](int64_t t) { return t <= 2; })) return;
    if (!reject_) return;
    if (auto st = reject_(name, "plugin shutdown"); !st) {
      s_.error("ms_manager_service service rejectPluginTasks rejectDatasetLoad failed: " +
               st.error().wrap("ms_manager_service service rejectDatasetLoad RejectPluginTasks failed").what());
    }
  }

  // Caller holds the name's slot.
  Status reload(const std::string& name) {
    force_stop(name);
    auto inst = instances_.Load(name);
    if (inst) {
      // The pause grows with the restarts made so far, up to a limit. With a maximum of 10, the
      // first restart has no pause, the fourth waits 3 units and the twentieth 10.
      const auto n = std::min<int64_t>(inst->Restarts.load(), s_.max_restart_pause);
      if (n > 0) {
        std::unique_lock l(m_);
        // The wait gives up m_ but keeps the name's mutex, so a Get for this plug-in waits as
        // well. A shut-down ends the pause early, and the start below is then refused.
        pause_cv_.wait_for(l, s_.restart_pause_unit * n, [&] { return stopping_; });
      }
    }
    auto started = start(name, inst ? inst->Index : addr_cursor_.load());
    // Returning here leaves ForceStop set and Restarts unchanged, so the next Get sees the flag
    // and tries the restart again.
    if (!started) return fail_wrap(started.error(), "ms_manager_service service Reload Start failed");
    (*started)->Restarts.fetch_add(1);
    (*started)->ForceStop.store(false);
    return {};
  }

  // Caller holds the name's slot.
  void force_stop(const std::string& name) {
    // A failed status write is only logged, so the process is stopped even when the registry
    // cannot be reached.
    if (auto st = plugins_->UpdateStatus(Ctx().with_timeout(s_.start_timeout), name, false); !st) {
      s_.error("ms_manager_service service ForceStop Update failed: " + st.error().what());
    }
    std::shared_ptr<Child> current;
    if (auto inst = instances_.Load(name)) {
      if (auto c = inst->client()) c->close();
      // Set before the kill, so that the watcher woken by it sees an intended stop and does not
      // restart the plug-in.
      inst->ForceStop.store(true);
      current = std::static_pointer_cast<Child>(inst->process());
    }
    // The current process of the name, also when its PID file could not be written.
    if (current && current->process->running()) (void)current->process->kill(SIGKILL);
    kill_by_pid_file(name, current);
  }

  // Kills the process named in the PID file if it is the current child or its executable lies in
  // the plug-in folder, then removes the file in either case. Without a file there is nothing to
  // do.
  void kill_by_pid_file(const std::string& name, const std::shared_ptr<Child>& current) {
    const std::string path = pid_path(name);
    std::ifstream in(path);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    long pid = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text must be a number above 1. To kill(), 0 means the caller's own process group
    // and -1 every process it may signal, and 1 is the init process.
    if (ec != std::errc() || p != text.data() + text.size() || pid <= 1) {
      s_.error("ms_manager_service service kill getPID failed: ms_manager_service service getPID Atoi failed: " + text);
    } else if (current && current->process->pid() == pid) {
      (void)current->process->kill(SIGKILL);
    } else if (is_plugin_process(pid)) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    } else {
      s_.warn(fmt::format("ms_manager_service service kill: process {} of {} is not a plug-in of ours; not killed", pid,
                          path));
    }
    std::error_code rm;
    fs::remove(path, rm);
  }

  // The process's executable lies in plugins_path.
  bool is_plugin_process(long pid) const {
    std::error_code ec;
    auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec || plugins_dir_.empty()) return false;
    // Only files directly in the folder count: with "/opt/plugins", "/opt/plugins/csv" matches and
    // "/opt/plugins/old/csv" does not. A link that cannot be read counts as no match.
    return exe.parent_path().string() == plugins_dir_;
  }

  // Leaves a trace by which a later run can find the process. Failures are only logged, since this
  // run can still reach the process through its Child.
  void save_pid(const std::string& name, pid_t pid) {
    const std::string path = pid_path(name);
    // O_NOFOLLOW makes the open fail if the path is a symbolic link. The mode given here applies
    // only to a newly made file, so fchmod sets it for an existing one as well.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      s_.error(fmt::format("ms_manager_service service savePID Create failed: {}", std::strerror(errno)));
      return;
    }
    (void)::fchmod(fd, 0600);
    // Written without a line break, because kill_by_pid_file accepts nothing after the digits.
    const std::string text = std::to_string(pid);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      s_.error(fmt::format("ms_manager_service service savePID WriteString failed: {}", std::strerror(errno)));
    }
    if (::close(fd) != 0)
      s_.error(fmt::format("ms_manager_service service savePID file.Close failed: {}", std::strerror(errno)));
  }

  std::shared_ptr<repository::plugins_repo::Repository> plugins_;
  // May be empty; reject_plugin_tasks then rejects nothing.
  RejectLoads reject_;
  Settings s_;
  bool tcp_ = false;
  std::string plugins_dir_;
  // Empty when the socket folder is usable. It is written only during construction, so starts read
  // it without a lock.
  std::string folder_error_;
  tools::ms_manager::InstancesSyncMap instances_;
  // Atomic because starts of different names hold different mutexes and can draw a port at the
  // same moment.
  std::atomic<int64_t> addr_cursor_{2000};

  // Guards stopping_, slots_, watchers_, next_watcher_ and ended_watcher_. It must not be held
  // while a watcher is joined or a name's mutex is taken.
  std::mutex m_;
  std::condition_variable pause_cv_;
  // Goes from false to true once and is not reset, so a manager that was shut down starts no more
  // plug-ins.
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<std::mutex>> slots_;
  std::map<std::uint64_t, std::jthread> watchers_;  // by id, until each retires
  std::uint64_t next_watcher_ = 0;
  std::jthread ended_watcher_;  // the last watcher that retired, joined by the next one or by Shutdown()
};

}  // namespace

std::shared_ptr<Interface> NewService(std::shared_ptr<repository::plugins_repo::Repository> plugins,
                                      RejectLoads reject_loads, Settings settings) {
  return std::make_shared<processManager>(std::move(plugins), std::move(reject_loads), std::move(settings));
}

}  // namespace manager::internal::services::ms_manager_service
