#pragma once
// A thread-safe Redis client: a pool of hiredis connections (a hiredis context is not thread-safe, so
// each command borrows one). Connections are opened on demand, with AUTH (the user name sent by hand as
// "AUTH user pass") and SELECT of the database index; a connection that failed is dropped, so a client
// made while the server is away works again once it answers.
//
//   auto rc = Client::create({.host = "127.0.0.1", .port = 6379, .db = 2});
//   auto r = rc->command(ctx, {"SET", key, value, "EX", "600"});
//   Result<std::optional<std::string>> v = rc->get(ctx, key);
//   rc->with_conn(ctx, [&](Conn& c) -> Status { ... WATCH / MULTI / EXEC on one connection ... });
//
// Commands are binary safe. A server error reply comes back as an Error carrying a RedisError payload.
//
// Every call takes a Ctx, which bounds the wait for a connection and the command: the command's
// read time-out shrinks to the time left before the deadline, and a cancel shuts the socket down. The
// call then fails with the context's ContextCanceled / DeadlineExceeded payload, and the connection,
// whose reply is lost, is dropped instead of going back to the pool.
//
//   auto r = rc->command(ctx.with_timeout(std::chrono::milliseconds(200)), {"BLPOP", key, "0"});

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

struct redisContext;

namespace tools::redis {

using platform::Error;
using platform::Result;
using platform::Status;

struct Options {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string username;
  std::string password;
  int db = 0;
  // Connections open at most at once.
  size_t pool_size = 10;
  std::chrono::milliseconds connect_timeout{5000};
  // Read/write time-out of one command (0: none).
  std::chrono::milliseconds command_timeout{3000};
  // How long a command waits for a free connection.
  std::chrono::milliseconds acquire_timeout{4000};
};

struct Reply {
  enum class Type { String, Array, Integer, Nil, Status, Error };
  Type type = Type::Nil;
  std::string str;      // String, Status, Error
  int64_t integer = 0;  // Integer
  std::vector<Reply> elements;

  bool is_nil() const { return type == Type::Nil; }
  bool is_error() const { return type == Type::Error; }
  bool is_ok() const { return type == Type::Status && str == "OK"; }
};

// An error reply of the server ("WRONGTYPE ...", "NOAUTH ...").
struct RedisError : platform::ErrorPayload {
  std::string message;
  explicit RedisError(std::string m) : message(std::move(m)) {}
  std::string text() const override { return message; }
};

// One connection; only for use inside Client::with_conn.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  static Result<std::unique_ptr<Conn>> open(const Options& o);
  // An error reply is returned as an Error with a RedisError payload.
  Result<Reply> command(const platform::Ctx& ctx, const std::vector<std::string>& args);
  // All commands are sent, then all replies read; error replies stay in the list as Type::Error.
  Result<std::vector<Reply>> pipeline(const platform::Ctx& ctx, const std::vector<std::vector<std::string>>& commands);
  bool broken() const;

 private:
  friend class Client;
  // The same bounded only by the connection's own read time-out.
  Result<Reply> send(const std::vector<std::string>& args);
  Result<std::vector<Reply>> send_pipeline(const std::vector<std::vector<std::string>>& commands);
  Conn(redisContext* c, std::chrono::milliseconds timeout) : c_(c), timeout_(timeout) {}
  Error io_error(const char* what) const;
  template <class F>
  auto bounded(const platform::Ctx& ctx, F&& fn) -> decltype(fn());
  redisContext* c_;
  std::chrono::milliseconds timeout_;
};

class Client {
 public:
  static std::shared_ptr<Client> create(Options options);
  explicit Client(Options options);
  ~Client();

  const Options& options() const { return options_; }
  // "host:port".
  std::string address() const;

  Result<Reply> command(const platform::Ctx& ctx, const std::vector<std::string>& args);
  Result<std::vector<Reply>> pipeline(const platform::Ctx& ctx, const std::vector<std::vector<std::string>>& commands);
  // fn with one connection for several commands (WATCH/MULTI/EXEC); ctx bounds the wait for it, and fn's
  // commands take their own context (normally the same one).
  Status with_conn(const platform::Ctx& ctx, const std::function<Status(Conn&)>& fn);

  Status ping(const platform::Ctx& ctx);
  Result<std::optional<std::string>> get(const platform::Ctx& ctx, const std::string& key);
  // SET with an optional time to live (0: none).
  Status set(const platform::Ctx& ctx, const std::string& key, const std::string& value,
             std::chrono::milliseconds ttl = std::chrono::milliseconds(0));
  // SET NX; true when the key was set.
  Result<bool> set_nx(const platform::Ctx& ctx, const std::string& key, const std::string& value,
                      std::chrono::milliseconds ttl = std::chrono::milliseconds(0));
  Result<int64_t> del(const platform::Ctx& ctx, const std::vector<std::string>& keys);
  Result<bool> exists(const platform::Ctx& ctx, const std::string& key);
  Result<int64_t> incr(const platform::Ctx& ctx, const std::string& key);
  Result<bool> expire(const platform::Ctx& ctx, const std::string& key, std::chrono::milliseconds ttl);

  size_t idle_count() const;

 private:
  Result<std::unique_ptr<Conn>> acquire(const platform::Ctx& ctx);
  void give_back(std::unique_ptr<Conn> c);

  Options options_;
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;
};

using Pool = Client;

}  // namespace tools::redis
