#include "services/renderer/internal/selenium-server/selenium_server.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/backend/tools/platform/duration.hpp"

namespace services::renderer::selenium_server {

using tools::platform::Ctx;
using tools::platform::Error;
using tools::platform::fail;
using tools::platform::fail_wrap;
using tools::platform::Result;
using tools::platform::Status;

namespace {

// The parent of a process, or 0 when it has ended.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return state == 'Z' || state == 'X' ? 0 : ppid;
}

}  // namespace

SeleniumServer::SeleniumServer(Options options, std::shared_ptr<tools::logging::Logger> log)
    : o_(std::move(options)), log_(log->with_field("app", "selenium-server")) {
  std::string host = "localhost";
  url_ = fmt::format("http://{}:{}/wd/hub", host, o_.port);
  tools::http_client::ClientSettings s;
  s.proxy_from_environment = false;
  s.redirects = tools::http_client::RedirectPolicy::none;
  s.timeout = std::chrono::minutes(10);
  http_ = std::make_shared<tools::http_client::Client>(s);
}

SeleniumServer::~SeleniumServer() {
  if (!stopping_) (void)Stop(Ctx().with_timeout(std::chrono::seconds(10)));
}

nlohmann::json SeleniumServer::Capabilities() {
  nlohmann::json args = nlohmann::json::array();
  // The browser's sandbox needs a user that is not root; as root it cannot start with it.
  if (geteuid() == 0) {
    args.push_back("--no-sandbox");
    args.push_back("--disable-setuid-sandbox");
  }
  for (const char* a :
       {"--headless", "--window-size=1,1", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic",
        "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"}) {
    args.push_back(a);
  }
  nlohmann::json chrome = {{"args", args}, {"w3c", false}};
  return {{"browserName", "chrome"}, {"goog:chromeOptions", chrome}, {"chromeOptions", chrome}};
}

Status SeleniumServer::launch() {
  log_.info("Starting selenium server");
  tools::process::Spec spec;
  spec.path = o_.chrome_driver_path;
  spec.args = {"--port=" + o_.port, "--url-base=wd/hub", fmt::format("--log-level={}", o_.log_level),
               fmt::format("--log-path={}", o_.log_path)};
  auto out = log_.with_field("binary", "chromedriver");
  spec.output = [out](std::string_view line) { out.info(std::string(line)); };
  // The browsers' profiles go into a folder of this chromedriver's own, removed once it has ended (a
  // chromedriver that is killed leaves them behind otherwise).
  std::string tmpl = (std::filesystem::temp_directory_path() / "kv-renderer-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data()) ? tmpl : std::string();
  if (!dir.empty()) spec.env.push_back("TMPDIR=" + dir);
  auto p = tools::process::Process::start(spec);
  if (!p) {
    if (!dir.empty()) std::filesystem::remove_all(dir);
    return fail_wrap(p.error(), "selenium_server SeleniumServer Start Start failed");
  }
  {
    std::lock_guard l(m_);
    cmd_ = *p;
    tmp_dir_ = dir;
  }
  if (auto st = wait_for_start(*p); !st) {
    (void)(*p)->kill();
    remove_tmp(*p, dir);
    return fail_wrap(st.error(), "selenium_server SeleniumServer Start waitForStart failed");
  }
  if (auto st = make_pool(); !st) {
    (void)(*p)->kill();
    remove_tmp(*p, dir);
    return fail_wrap(st.error(), "selenium_server SeleniumServer Start warmStart failed");
  }
  log_.info("Selenium server started");
  return {};
}

void SeleniumServer::remove_tmp(const std::shared_ptr<tools::process::Process>& proc, const std::string& dir) {
  if (dir.empty()) return;
  proc->wait_for(std::chrono::seconds(5));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

Status SeleniumServer::wait_for_start(const std::shared_ptr<tools::process::Process>& proc) {
  for (int i = 0; i < o_.ready_tries; ++i) {
    if (auto end = proc->wait_for(o_.ready_interval)) return fail(end->text());
    if (stopping_) return fail("stopped");
    auto r = http_->get(Ctx().with_timeout(std::chrono::seconds(5)), url_ + "/status");
    if (r && (r->status == 200 || r->status == 400 || r->status == 403)) return {};
  }
  return fail(fmt::format("server did not respond on port {}", o_.port));
}

Status SeleniumServer::make_pool() {
  auto pool = Pool::Make([this](const Ctx& ctx) { return new_web_driver(ctx); },
                         [this](webdriver::Session& s) { destruct_web_driver(s); }, o_.max_idle);
  for (int i = 0; i < o_.warm_start; ++i) {
    if (stopping_) {
      pool->Close();
      return fail("stopped");
    }
    if (auto st = pool->CreateResource(Ctx().with_timeout(std::chrono::minutes(1))); !st) {
      pool->Close();
      return fail_wrap(st.error(), "selenium_server SeleniumServer warmStart CreateResource failed");
    }
  }
  std::shared_ptr<Pool> old;
  {
    std::lock_guard l(m_);
    old = std::exchange(pool_, pool);
  }
  if (old) old->Close(std::chrono::seconds(10));
  return {};
}

Status SeleniumServer::Start() {
  auto st = launch();
  if (!st) return st;
  started_ = true;
  // Start runs on a task of its own while Stop may run on the shut-down's thread: the watcher is handed
  // over under the lock, and none starts after a stop.
  std::lock_guard l(m_);
  if (stopping_) return {};
  watcher_ = std::jthread([this](std::stop_token t) { watch(t); });
  return {};
}

void SeleniumServer::watch(std::stop_token st) {
  Ctx ctx = Ctx().with_stop_token(st);
  for (;;) {
    std::shared_ptr<tools::process::Process> proc;
    {
      std::lock_guard l(m_);
      proc = cmd_;
    }
    if (!proc) return;
    while (!proc->wait_for(std::chrono::milliseconds(200))) {
      if (st.stop_requested()) return;
    }
    if (stopping_ || st.stop_requested()) return;
    log_.warn("Selenium server stopped unexpectedly");
    {
      std::string dir;
      {
        std::lock_guard l(m_);
        dir = tmp_dir_;
      }
      remove_tmp(proc, dir);
    }
    // A fresh chromedriver and pool; the sessions of the old one are gone with its browsers.
    auto backoff = o_.restart_backoff();
    for (;;) {
      if (!backoff.BackoffRetry(ctx)) return;
      if (stopping_) return;
      auto r = launch();
      if (r) break;
      log_.errorf("selenium_server SeleniumServer restart failed: {}", r.error().what());
    }
  }
}

Status SeleniumServer::Stop(const Ctx& ctx) {
  stopping_ = true;
  log_.info("stopping selenium server");
  // The watcher first, so no restart puts a new chromedriver or pool in place behind this stop.
  std::jthread watcher;
  {
    std::lock_guard l(m_);
    watcher = std::move(watcher_);
  }
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
  std::shared_ptr<Pool> pool;
  std::shared_ptr<tools::process::Process> cmd;
  std::string dir;
  {
    std::lock_guard l(m_);
    pool = pool_;
    cmd = cmd_;
    dir = tmp_dir_;
  }
  if (pool) {
    auto left = ctx.remaining().value_or(std::chrono::seconds(10));
    pool->Close(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  }
  Status result;
  if (cmd) {
    if (auto st = cmd->kill(9); !st) result = fail_wrap(st.error(), "selenium_server SeleniumServer Stop Kill failed");
    remove_tmp(cmd, dir);
  }
  return result;
}

Result<std::unique_ptr<webdriver::Session>> SeleniumServer::new_web_driver(const Ctx& ctx) {
  auto s = webdriver::NewRemote(ctx, http_, url_, Capabilities());
  if (!s) {
    log_.errorf("selenium new remote failed: {}", s.error().what());
    return fail_wrap(s.error(), "selenium_server SeleniumServer GetWebDriver NewRemote failed");
  }
  return s;
}

void SeleniumServer::destruct_web_driver(webdriver::Session& s) {
  // A session whose command got no answer may still be busy with it in the browser, and chromedriver takes no
  // other command for it until that ends (a screenshot of a large window, a page that never loads): its
  // browser is ended first, which ends the command. Only a browser of this chromedriver is ended.
  if (s.interrupted() && s.browser_pid() > 0) {
    pid_t driver = driver_pid();
    if (driver > 0 && parent_of(s.browser_pid()) == driver) {
      log_.warnf("ending the browser of session {}: a command got no answer", s.id());
      ::kill(s.browser_pid(), SIGKILL);
    }
  }
  // Ending the session quits its browser.
  if (auto st = s.Quit(Ctx().with_timeout(std::chrono::seconds(5))); !st) {
    log_.warnf("driver close failed: {}", st.error().what());
  }
}

Result<WebDriver> SeleniumServer::GetWebDriver(const Ctx& ctx, const std::vector<Option>& options) {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard l(m_);
    pool = pool_;
  }
  auto t0 = std::chrono::steady_clock::now();
  if (!pool)
    return fail(
        Error("selenium server is not ready").wrap("selenium_server SeleniumServer GetWebDriver Acquire failed"));
  auto wd = pool->Acquire(ctx);
  if (!wd) return fail_wrap(wd.error(), "selenium_server SeleniumServer GetWebDriver Acquire failed");
  log_.with_ctx(ctx).infof("WebDriverPool get time: {}",
                           tools::platform::format_duration(std::chrono::steady_clock::now() - t0));
  WebDriverParams p;
  for (const auto& o : options) o(p);
  if (auto st = (*wd)->SetWindowSize(ctx, p.width, p.height); !st) {
    log_.with_ctx(ctx).errorf("webdriver resize window failed: {}", st.error().what());
    wd->Destroy();
    return fail_wrap(st.error(), "selenium_server SeleniumServer GetWebDriver ResizeWindow failed");
  }
  return std::move(*wd);
}

PoolStats SeleniumServer::Metrics() const {
  std::lock_guard l(m_);
  PoolStats s = pool_ ? pool_->Stat() : PoolStats{};
  if (!pool_) s.max_resources = o_.max_idle;
  return s;
}

pid_t SeleniumServer::driver_pid() const {
  std::lock_guard l(m_);
  return cmd_ && cmd_->running() ? cmd_->pid() : 0;
}

}  // namespace services::renderer::selenium_server
