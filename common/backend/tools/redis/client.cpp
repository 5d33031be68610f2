#include "common/backend/tools/redis/client.hpp"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/socket.h>

#include <ctime>

#include <mutex>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

namespace tools::redis {

using platform::fail;

namespace {

timeval to_tv(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default: out.type = Reply::Type::Nil; break;
  }
  return out;
}

struct ReplyGuard {
  redisReply* r;
  ~ReplyGuard() {
    if (r) freeReplyObject(r);
  }
};

}  // namespace

Conn::~Conn() {
  if (c_) redisFree(c_);
}

bool Conn::broken() const { return !c_ || c_->err != 0; }

Error Conn::io_error(const char* what) const {
  return Error(fmt::format("redis {} failed: {}", what, c_ && c_->err ? c_->errstr : "connection lost"));
}

Result<std::unique_ptr<Conn>> Conn::open(const Options& o) {
  redisContext* c = redisConnectWithTimeout(o.host.c_str(), o.port, to_tv(o.connect_timeout));
  if (!c) return fail(fmt::format("redis dial tcp {}:{} failed: out of memory", o.host, o.port));
  if (c->err) {
    std::string msg = fmt::format("redis dial tcp {}:{} failed: {}", o.host, o.port, c->errstr);
    redisFree(c);
    return fail(msg);
  }
  if (o.command_timeout.count() > 0) redisSetTimeout(c, to_tv(o.command_timeout));
  std::unique_ptr<Conn> conn(new Conn(c, o.command_timeout));
  if (!o.password.empty() || !o.username.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!o.username.empty()) auth.push_back(o.username);
    auth.push_back(o.password);
    auto r = conn->send(auth);
    if (!r) return std::unexpected(r.error().wrap("redis AUTH failed"));
  }
  if (o.db != 0) {
    auto r = conn->send({"SELECT", std::to_string(o.db)});
    if (!r) return std::unexpected(r.error().wrap("redis SELECT failed"));
  }
  return conn;
}

namespace {
// A command's write may meet a socket that a cancellation has just shut down (bounded() does so from another
// thread): the write must then fail with EPIPE, never raise SIGPIPE, whose default ends the whole process.
// SIGPIPE is held back for the calling thread while hiredis writes, and one it raised meanwhile is taken.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {}
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_{}, old_{};
};
}  // namespace

Result<Reply> Conn::send(const std::vector<std::string>& args) {
  if (broken()) return std::unexpected(io_error("command"));
  const NoSigpipe no_sigpipe;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()));
  if (!r) return std::unexpected(io_error(args.empty() ? "command" : args[0].c_str()));
  ReplyGuard g{r};
  Reply out = convert(r);
  if (out.is_error()) return platform::fail_with(RedisError(out.str));
  return out;
}

Result<std::vector<Reply>> Conn::send_pipeline(const std::vector<std::vector<std::string>>& commands) {
  if (broken()) return std::unexpected(io_error("pipeline"));
  const NoSigpipe no_sigpipe;
  for (const auto& args : commands) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()) != REDIS_OK)
      return std::unexpected(io_error("pipeline"));
  }
  std::vector<Reply> out;
  out.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c_, &raw) != REDIS_OK || !raw) return std::unexpected(io_error("pipeline"));
    ReplyGuard g{static_cast<redisReply*>(raw)};
    out.push_back(convert(g.r));
  }
  return out;
}

template <class F>
auto Conn::bounded(const platform::Ctx& ctx, F&& fn) -> decltype(fn()) {
  if (auto e = ctx.err()) return std::unexpected(e->wrap("redis command not sent"));
  auto left = ctx.remaining();
  bool shortened = false;
  if (left) {
    auto ms = std::max<std::chrono::milliseconds>(std::chrono::ceil<std::chrono::milliseconds>(*left),
                                                  std::chrono::milliseconds(1));
    if (timeout_.count() == 0 || ms < timeout_) {
      redisSetTimeout(c_, to_tv(ms));
      shortened = true;
    }
  }
  // A cancel shuts the socket down, which ends a blocked read at once.
  struct Shared {
    std::mutex m;
    int fd = -1;
  };
  auto sh = std::make_shared<Shared>();
  sh->fd = c_->fd;
  std::optional<decltype(fn())> r;
  {
    std::stop_callback on_stop(ctx.stop_token(), [sh] {
      std::lock_guard l(sh->m);
      if (sh->fd >= 0) ::shutdown(sh->fd, SHUT_RDWR);
    });
    r.emplace(fn());
    std::lock_guard l(sh->m);
    sh->fd = -1;
  }
  if (shortened && !broken()) {
    timeval none{};
    redisSetTimeout(c_, timeout_.count() > 0 ? to_tv(timeout_) : none);
  }
  if (*r || !ctx.done()) return std::move(*r);
  return std::unexpected(ctx.err()->wrap(fmt::format("redis command interrupted ({})", r->error().what())));
}

Result<Reply> Conn::command(const platform::Ctx& ctx, const std::vector<std::string>& args) {
  return bounded(ctx, [&] { return send(args); });
}

Result<std::vector<Reply>> Conn::pipeline(const platform::Ctx& ctx,
                                          const std::vector<std::vector<std::string>>& commands) {
  return bounded(ctx, [&] { return send_pipeline(commands); });
}

std::shared_ptr<Client> Client::create(Options options) { return std::make_shared<Client>(std::move(options)); }

Client::Client(Options options) : options_(std::move(options)) {
  if (options_.pool_size == 0) options_.pool_size = 1;
}

Client::~Client() = default;

std::string Client::address() const { return fmt::format("{}:{}", options_.host, options_.port); }

Result<std::unique_ptr<Conn>> Client::acquire(const platform::Ctx& ctx) {
  std::unique_lock l(m_);
  auto ready = [&] { return !idle_.empty() || open_ < options_.pool_size; };
  bool got = true;
  if (!ready()) {
    got = ctx.wait_for(l, cv_, options_.acquire_timeout, ready);
    if (!got && ctx.done()) return std::unexpected(ctx.err()->wrap("redis pool: waiting for a connection"));
  }
  if (!got)
    return fail("redis pool: no free connection within " + std::to_string(options_.acquire_timeout.count()) + " ms");
  if (!idle_.empty()) {
    auto c = std::move(idle_.front());
    idle_.pop_front();
    return c;
  }
  ++open_;
  l.unlock();
  auto c = Conn::open(options_);
  if (!c) {
    {
      std::lock_guard g(m_);
      --open_;
    }
    cv_.notify_one();
  }
  return c;
}

void Client::give_back(std::unique_ptr<Conn> c) {
  {
    std::lock_guard l(m_);
    if (c->broken()) --open_;
    else idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

Status Client::with_conn(const platform::Ctx& ctx, const std::function<Status(Conn&)>& fn) {
  KV_CHECK(ctx.check());
  auto c = KV_TRY(acquire(ctx));
  Status s;
  try {
    s = fn(*c);
  } catch (...) {
    // The connection may be mid-transaction: drop it.
    {
      std::lock_guard l(m_);
      --open_;
    }
    cv_.notify_one();
    throw;
  }
  // A connection left inside MULTI or WATCH is reset before reuse.
  if (!c->broken()) {
    (void)c->send({"DISCARD"});  // an error reply when no MULTI is open
    (void)c->send({"UNWATCH"});
  }
  give_back(std::move(c));
  return s;
}

Result<Reply> Client::command(const platform::Ctx& ctx, const std::vector<std::string>& args) {
  auto c = KV_TRY(acquire(ctx));
  auto r = c->command(ctx, args);
  give_back(std::move(c));
  return r;
}

Result<std::vector<Reply>> Client::pipeline(const platform::Ctx& ctx,
                                            const std::vector<std::vector<std::string>>& commands) {
  auto c = KV_TRY(acquire(ctx));
  auto r = c->pipeline(ctx, commands);
  give_back(std::move(c));
  return r;
}

Status Client::ping(const platform::Ctx& ctx) {
  auto r = command(ctx, {"PING"});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::optional<std::string>> Client::get(const platform::Ctx& ctx, const std::string& key) {
  auto r = KV_TRY(command(ctx, {"GET", key}));
  if (r.is_nil()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r.str));
}

Status Client::set(const platform::Ctx& ctx, const std::string& key, const std::string& value,
                   std::chrono::milliseconds ttl) {
  std::vector<std::string> args{"SET", key, value};
  if (ttl.count() > 0) {
    args.push_back("PX");
    args.push_back(std::to_string(ttl.count()));
  }
  auto r = command(ctx, args);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<bool> Client::set_nx(const platform::Ctx& ctx, const std::string& key, const std::string& value,
                            std::chrono::milliseconds ttl) {
  std::vector<std::string> args{"SET", key, value, "NX"};
  if (ttl.count() > 0) {
    args.push_back("PX");
    args.push_back(std::to_string(ttl.count()));
  }
  auto r = KV_TRY(command(ctx, args));
  return !r.is_nil();
}

Result<int64_t> Client::del(const platform::Ctx& ctx, const std::vector<std::string>& keys) {
  std::vector<std::string> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = KV_TRY(command(ctx, args));
  return r.integer;
}

Result<bool> Client::exists(const platform::Ctx& ctx, const std::string& key) {
  auto r = KV_TRY(command(ctx, {"EXISTS", key}));
  return r.integer > 0;
}

Result<int64_t> Client::incr(const platform::Ctx& ctx, const std::string& key) {
  auto r = KV_TRY(command(ctx, {"INCR", key}));
  return r.integer;
}

Result<bool> Client::expire(const platform::Ctx& ctx, const std::string& key, std::chrono::milliseconds ttl) {
  auto r = KV_TRY(command(ctx, {"PEXPIRE", key, std::to_string(ttl.count())}));
  return r.integer == 1;
}

size_t Client::idle_count() const {
  std::lock_guard l(m_);
  return idle_.size();
}

}  // namespace tools::redis
