/*
 * Starts child programs and reports how they end. Process::start() prepares everything the child
 * needs and hands it to the Reaper, whose single thread forks the child, watches its pidfd and
 * collects its exit. The result reaches callers through a State shared by the Reaper and the
 * Process: wait(), wait_for() and status() read it under the State's lock. Output is read on a
 * separate thread for each Process, so wait() can return before the last lines are delivered,
 * while wait_output() also joins that thread.
 */
#include "common/backend/tools/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include <fmt/format.h>

extern char** environ;

namespace tools::process {

using tools::platform::fail;

// A signal of 0 means the program ended by itself: code 3 gives "exit status 3". Signals other
// than the two named here take the system's description.
std::string ExitStatus::text() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  if (signal == SIGKILL) return "signal: killed";
  if (signal == SIGTERM) return "signal: terminated";
  return fmt::format("signal: {}", strsignal(signal));
}

// Shared by the Reaper and the Process handle, so it outlives whichever lets go first. status is
// empty until the child is reaped and does not change afterwards.
struct Process::State {
  pid_t pid = 0;
  int pidfd = -1;
  std::mutex m;
  std::condition_variable cv;
  std::optional<ExitStatus> status;
};

namespace {

// What the child needs, prepared before the fork (the child only makes async-signal-safe calls).
struct Prepared {
  std::string path;
  std::vector<std::string> argv_store;
  // Points into argv_store, as envp does into env_store, so the stores must not change once these
  // are filled.
  std::vector<char*> argv;
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  Limits limits;
  int stdin_fd = -1;   // child's end, or -1 for the null device
  int output_fd = -1;  // child's end, or -1 for the null device
};

// The thread that forks every child and reaps it when it ends.
class Reaper {
 public:
  // One long-lived thread does every fork because PR_SET_PDEATHSIG fires when the forking thread
  // ends, not only the whole process. Forked from a short-lived caller, a child would be killed as
  // soon as that thread finished.
  static Reaper& get() {
    static Reaper r;
    return r;
  }

  // Forks and execs on the reaper thread; returns the child's state once it runs the program.
  Result<std::shared_ptr<Process::State>> spawn(Prepared& p) {
    auto job = std::make_shared<Job>();
    // Points to the caller's own variable, which stays valid because spawn() does not return
    // before the job is done.
    job->prepared = &p;
    {
      std::lock_guard l(m_);
      jobs_.push_back(job);
    }
    wake();
    std::unique_lock l(job->m);
    job->cv.wait(l, [&] { return job->done; });
    return std::move(job->result);
  }

  std::size_t live() {
    std::lock_guard l(m_);
    return watched_.size();
  }

 private:
  struct Job {
    Prepared* prepared = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Result<std::shared_ptr<Process::State>> result = fail("not started");
  };

  Reaper() {
    // Created before the thread starts, since loop() polls it at once.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~Reaper() {
    thread_.request_stop();
    wake();
    if (thread_.joinable()) thread_.join();
    close(wake_fd_);
  }

  void wake() {
    uint64_t one = 1;
    // The eventfd adds up the writes, so several wakes before the next read merge into one pass of
    // the loop, which then takes all queued jobs.
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }

  void loop(std::stop_token st) {
    parent_pid_ = getpid();
    while (!st.stop_requested()) {
      std::vector<pollfd> fds;
      std::vector<std::shared_ptr<Process::State>> states;
      fds.push_back({wake_fd_, POLLIN, 0});
      {
        std::lock_guard l(m_);
        for (auto& [pid, s] : watched_) {
          fds.push_back({s->pidfd, POLLIN, 0});
          // Pushed in step with fds, whose slot 0 is the wake descriptor, so fds[i] belongs to
          // states[i - 1]. The copies keep each State alive while the lock is released.
          states.push_back(s);
        }
      }
      // Waits without a time limit; a new job or a stop request must therefore call wake() to be
      // noticed.
      int n = poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] auto r = read(wake_fd_, &v, sizeof v);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) reap(states[i - 1]);
      }
      std::deque<std::shared_ptr<Job>> jobs;
      {
        std::lock_guard l(m_);
        // Taken out in one step so the forks run without m_: fork_exec() locks it itself to
        // register the child, and other threads can keep queueing.
        jobs.swap(jobs_);
      }
      for (auto& j : jobs) {
        auto r = fork_exec(*j->prepared);
        std::lock_guard l(j->m);
        j->result = std::move(r);
        j->done = true;
        j->cv.notify_all();
      }
    }
  }

  void reap(const std::shared_ptr<Process::State>& s) {
    // Held from waitpid() until status is set, so Process::kill() either signals a child not yet
    // reaped or sees that it has finished. m_ is taken inside this lock, so code holding m_ must
    // not lock a State.
    std::lock_guard l(s->m);
    int wst = 0;
    pid_t r = waitpid(s->pid, &wst, WNOHANG);
    if (r == 0) return;  // not ended yet
    ExitStatus es;
    if (r < 0) {
      // The exit could not be collected, so waiters get code -1 instead of blocking forever.
      es.code = -1;
    } else if (WIFSIGNALED(wst)) {
      es.signal = WTERMSIG(wst);
    } else {
      es.code = WEXITSTATUS(wst);
    }
    // Whatever the child started in its group ends with it (a browser left behind by its driver).
    ::kill(-s->pid, SIGKILL);
    close(s->pidfd);
    s->pidfd = -1;
    {
      std::lock_guard g(m_);
      watched_.erase(s->pid);  // before the waiters learn of the end, so live_children() agrees with them
    }
    s->status = es;
    s->cv.notify_all();
  }

  Result<std::shared_ptr<Process::State>> fork_exec(Prepared& p) {
    int errpipe[2];
    // The pipe tells whether the program started. A successful exec closes the child's write end
    // and the read below gets 0 bytes; a failed step in the child sends its errno as one int.
    if (pipe2(errpipe, O_CLOEXEC) != 0) return fail(fmt::format("fork/exec {}: {}", p.path, strerror(errno)));
    pid_t parent = parent_pid_;
    pid_t pid = fork();
    if (pid < 0) {
      int e = errno;
      close(errpipe[0]);
      close(errpipe[1]);
      return fail(fmt::format("fork/exec {}: {}", p.path, strerror(e)));
    }
    if (pid == 0) child(p, errpipe[1], parent);  // never returns
    // This copy must be closed before reading, or the read would never see the end of the pipe.
    close(errpipe[1]);
    int child_errno = 0;
    ssize_t got;
    do {
      got = read(errpipe[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    close(errpipe[0]);
    if (got == sizeof child_errno) {
      int wst;
      // This child was never added to watched_, so it is reaped here.
      waitpid(pid, &wst, 0);
      return fail(fmt::format("fork/exec {}: {}", p.path, strerror(child_errno)));
    }
    auto s = std::make_shared<Process::State>();
    s->pid = pid;
    s->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (s->pidfd < 0) {
      // Without a pidfd the child cannot be watched: end it now rather than leave it unreaped.
      ::kill(-pid, SIGKILL);
      int wst;
      waitpid(pid, &wst, 0);
      return fail(fmt::format("fork/exec {}: pidfd_open: {}", p.path, strerror(errno)));
    }
    std::lock_guard l(m_);
    // The next pass of loop() polls it. A child that has already ended is not missed, because its
    // pidfd is readable then.
    watched_[pid] = s;
    return s;
  }

  [[noreturn]] static void child(const Prepared& p, int errfd, pid_t parent) {
    auto die = [errfd](int e) {
      [[maybe_unused]] auto n = write(errfd, &e, sizeof e);
      _exit(127);
    };
    // The child leads its own group, with a group id equal to its pid, so a kill of -pid reaches
    // what it starts. spawn() returns after the exec, so the group exists before anyone can signal
    // it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the service ended between fork and here
    sigset_t all;
    sigemptyset(&all);
    // The signal mask and ignored signals survive an exec, so both are reset; otherwise the
    // program would inherit this service's settings.
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      sigaction(sig, &sa, nullptr);
    }
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) die(errno);
    // dup2 clears close-on-exec on the new descriptor, so the standard streams stay open in the
    // program although the pipes were made with O_CLOEXEC.
    if (dup2(p.stdin_fd >= 0 ? p.stdin_fd : null_fd, 0) < 0) die(errno);
    if (dup2(p.output_fd >= 0 ? p.output_fd : null_fd, 1) < 0) die(errno);
    if (dup2(p.output_fd >= 0 ? p.output_fd : null_fd, 2) < 0) die(errno);
    auto set = [&](int res, const std::optional<uint64_t>& v) {
      if (!v) return;
      rlimit rl{static_cast<rlim_t>(*v), static_cast<rlim_t>(*v)};
      // A limit of 5 gives a soft limit of 5 s and a hard one of 6 s, which leaves a second to
      // handle SIGXCPU.
      if (res == RLIMIT_CPU) rl.rlim_max = static_cast<rlim_t>(*v + 1);  // SIGXCPU first, then SIGKILL
      if (setrlimit(res, &rl) != 0) die(errno);
    };
    set(RLIMIT_AS, p.limits.address_space_bytes);
    set(RLIMIT_CPU, p.limits.cpu_seconds);
    set(RLIMIT_FSIZE, p.limits.file_size_bytes);
    // Every descriptor but the three standard ones and the error pipe (close-on-exec) is closed.
    if (errfd > 3) close_range(3, static_cast<unsigned>(errfd - 1), 0);
    close_range(static_cast<unsigned>(errfd + 1), ~0U, 0);
    // Last, so the limit does not stop this process from starting the program.
    set(RLIMIT_NPROC, p.limits.processes);
    execve(p.path.c_str(), p.argv.data(), p.envp.data());
    // Reached only when execve fails, since on success it does not return.
    die(errno);
    _exit(127);
  }

  std::mutex m_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::map<pid_t, std::shared_ptr<Process::State>> watched_;
  int wake_fd_ = -1;
  pid_t parent_pid_ = 0;
  std::jthread thread_;
};

// Runs before the fork because it allocates memory. It searches this process's PATH, not one given
// in spec.env, and takes a name with a slash as it is.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    // An empty entry means the current directory: "/a::/b" tries /a, then ., then /b.
    if (dir.empty()) dir = ".";
    std::string full = fmt::format("{}/{}", dir, name);
    struct stat st {};
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
  }
  return name;
}

}  // namespace

Result<std::shared_ptr<Process>> Process::start(const Spec& spec) {
  Prepared p;
  p.path = find_program(spec.path);
  // The program sees the name as the caller gave it, not the path found.
  p.argv_store.push_back(spec.path);
  for (const auto& a : spec.args) p.argv_store.push_back(a);
  // Pointers are taken only after the store is complete, because adding a string could move the
  // earlier ones.
  for (auto& a : p.argv_store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  if (spec.inherit_env) {
    for (char** e = environ; e && *e; ++e) p.env_store.emplace_back(*e);
  }
  for (const auto& e : spec.env) p.env_store.push_back(e);
  for (auto& e : p.env_store) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.limits = spec.limits;

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  if (spec.stdin_data && pipe2(in, O_CLOEXEC) != 0)
    return fail(fmt::format("fork/exec {}: {}", p.path, strerror(errno)));
  if (spec.output && pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return fail(fmt::format("fork/exec {}: {}", p.path, strerror(e)));
  }
  // Without input data or an output callback these stay -1, and the child gets the null device
  // instead.
  p.stdin_fd = in[0];
  p.output_fd = out[1];
  auto st = Reaper::get().spawn(p);
  if (in[0] >= 0) close(in[0]);
  // While this process holds a write end, the output reader would never reach the end of the pipe.
  if (out[1] >= 0) close(out[1]);
  // Marked as closed, so close_all() does not close the same numbers again.
  in[0] = out[1] = -1;
  if (!st) {
    close_all();
    return std::unexpected(st.error());
  }
  if (in[1] >= 0) {
    // The child may end before it reads: the write then fails with EPIPE instead of raising SIGPIPE.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    std::string_view rest = *spec.stdin_data;
    bool broken = false;
    while (!rest.empty()) {
      ssize_t n = write(in[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken = true;
        break;
      }
      // A pipe may accept only part of the data, so the loop goes on with the rest.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (broken) {
      timespec zero{0, 0};
      // Takes the pending SIGPIPE off this thread before the old mask returns; otherwise it would
      // be delivered at that moment.
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    // Closing the write end is what tells the child that its input is complete.
    close(in[1]);
  }
  return std::shared_ptr<Process>(new Process((*st)->pid, *st, out[0], spec.output));
}

Process::Process(pid_t pid, std::shared_ptr<State> state, int output_fd, std::function<void(std::string_view)> output)
    : pid_(pid), state_(std::move(state)) {
  if (output_fd >= 0) {
    // The thread owns output_fd and closes it when reading ends. It uses this object, so the
    // destructor must join it first.
    reader_ = std::jthread([this, output_fd, output = std::move(output)] { read_output(output_fd, output); });
  }
}

Process::~Process() {
  // The child may end between the check and the signal; kill() then only returns an error, which
  // does not matter here.
  if (running()) (void)kill(SIGKILL);
  (void)wait_output();
}

ExitStatus Process::wait_output() {
  ExitStatus st = wait();
  // Lets several threads call this: the first joins the reader, and the others wait for the lock
  // and find nothing left to join.
  std::lock_guard l(reader_m_);
  if (reader_.joinable()) reader_.join();
  return st;
}

// Passes on whole lines, keeping an unfinished one for the next read. The chunks "ab\r\ncd" and
// "e\n" give "ab" and then "cde". The views point into buf and are valid only during the callback.
void Process::read_output(int fd, std::function<void(std::string_view)> output) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      try {
        output(line);
      } catch (...) {}
    }
    if (start > 0) buf = buf.substr(start);
  }
  // Text after the last newline is still delivered, as it stands, once the pipe ends.
  if (!buf.empty()) {
    try {
      output(buf);
    } catch (...) {}
  }
  close(fd);
}

Status Process::kill(int signal) {
  std::lock_guard l(state_->m);
  if (state_->status) return fail("os: process already finished");
  // Signals the whole group first and falls back to the single process if that fails.
  if (::kill(-pid_, signal) != 0 && ::kill(pid_, signal) != 0) return fail(fmt::format("kill: {}", strerror(errno)));
  return {};
}

ExitStatus Process::wait() {
  std::unique_lock l(state_->m);
  state_->cv.wait(l, [&] { return state_->status.has_value(); });
  return *state_->status;
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds bound) {
  std::unique_lock l(state_->m);
  // Running out of time leaves the child running; an empty result only says that it has not been
  // reaped yet.
  if (!state_->cv.wait_for(l, bound, [&] { return state_->status.has_value(); })) return std::nullopt;
  return state_->status;
}

std::optional<ExitStatus> Process::status() const {
  std::lock_guard l(state_->m);
  return state_->status;
}

std::size_t live_children() { return Reaper::get().live(); }

}  // namespace tools::process
