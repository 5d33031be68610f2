#pragma once
// The structured logger every service and the toolkit write through: leveled entries carrying fields and
// an optional request context, a formatter turning an entry into a line, an output writer, and hooks that
// run per level in the order they were added.
//
//   auto log = tools::logging::new_logger();            // level info, text lines, standard error
//   log->with_field("table", "users").with_ctx(ctx).infof("synced {} rows", n);
//
// A logger passes an entry when the entry's level number is at most the logger's. Loggers are safe for
// concurrent use; derived entries copy their fields.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::logging {

using tools::platform::Ctx;
using tools::platform::Error;
using tools::platform::Result;
using tools::platform::Status;

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6, Audit = 9 };

// "panic", "fatal", "error", "warning", "info", "debug", "trace", "audit".
std::string_view level_text(Level l);
// The level of a configuration number (0..6 or 9); an error for any other number.
Result<Level> level_from_number(int n);
// The level of a name ("warn" and "warning" both give Warn); an error for an unknown name.
Result<Level> parse_level(std::string_view name);

using Fields = std::map<std::string, nlohmann::json>;

class Logger;

// One log record on its way through hooks and formatter.
struct Entry {
  std::shared_ptr<const Logger> logger;  // the logger that made the entry (hooks use its formatter)
  std::chrono::system_clock::time_point time{};
  Level level = Level::Info;
  std::string message;
  Fields data;
  std::optional<Ctx> ctx;  // the caller's request or task context, when bound
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual Result<std::string> format(const Entry& e) = 0;
  // Adds what this formatter contributes to the entry itself (decorating formatters set fields here, so
  // later hooks of the same entry see them). The default adds nothing.
  virtual void decorate(Entry&) {}
  // format() of an entry decorate() has already run on (decorating formatters go straight to their inner
  // one instead of decorating a copy again). The default is format().
  virtual Result<std::string> format_decorated(const Entry& e) { return format(e); }
  // True when format_decorated() never fails and reads nothing of the entry but its time, level, message
  // and fields (not its context or logger), so it may run later, on another thread.
  virtual bool formats_detached() const { return false; }
  // decorate() and then format(): what hooks and the logger call.
  Result<std::string> format_entry(Entry& e) {
    decorate(e);
    return format_decorated(e);
  }
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> levels() const = 0;
  virtual Status fire(Entry& e) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::string_view bytes) = 0;
  // True for a writer that drops everything (the logger then skips formatting).
  virtual bool discards() const { return false; }
};

// The level-named ways to log, given to LogEntry and Logger: D provides log(Level, std::string),
// fatal(std::string), panic(std::string) and enabled(Level); the fmt forms format only what is enabled
// (fatal and panic always).
template <class D>
class LevelMethods {
 public:
  void trace(std::string m) const { self().log(Level::Trace, std::move(m)); }
  void debug(std::string m) const { self().log(Level::Debug, std::move(m)); }
  void info(std::string m) const { self().log(Level::Info, std::move(m)); }
  void warn(std::string m) const { self().log(Level::Warn, std::move(m)); }
  void error(std::string m) const { self().log(Level::Error, std::move(m)); }

  template <class... A>
  void logf(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (self().enabled(level)) self().log(level, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void tracef(fmt::format_string<A...> f, A&&... a) const {
    logf(Level::Trace, f, std::forward<A>(a)...);
  }
  template <class... A>
  void debugf(fmt::format_string<A...> f, A&&... a) const {
    logf(Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void infof(fmt::format_string<A...> f, A&&... a) const {
    logf(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warnf(fmt::format_string<A...> f, A&&... a) const {
    logf(Level::Warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void errorf(fmt::format_string<A...> f, A&&... a) const {
    logf(Level::Error, f, std::forward<A>(a)...);
  }
  template <class... A>
  void fatalf(fmt::format_string<A...> f, A&&... a) const {
    self().fatal(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void panicf(fmt::format_string<A...> f, A&&... a) const {
    self().panic(fmt::format(f, std::forward<A>(a)...));
  }

 private:
  const D& self() const { return static_cast<const D&>(*this); }
};

// An entry being built: fields and context bound to a logger. Cheap to copy.
class LogEntry : public LevelMethods<LogEntry> {
 public:
  explicit LogEntry(std::shared_ptr<const Logger> logger) : logger_(std::move(logger)) {}

  LogEntry with_field(std::string key, nlohmann::json value) const;
  LogEntry with_fields(const Fields& fields) const;
  // The field "error" holding the error's text.
  LogEntry with_error(const Error& err) const;
  LogEntry with_ctx(const Ctx& ctx) const;
  LogEntry with_time(std::chrono::system_clock::time_point t) const;

  const Fields& fields() const { return data_; }
  const std::optional<Ctx>& ctx() const { return ctx_; }
  const std::shared_ptr<const Logger>& logger() const { return logger_; }

  void log(Level level, std::string message) const;
  // Logs, then calls the logger's exit function with 1 (the process ends by default).
  void fatal(std::string m) const;
  // Logs, then throws PanicException.
  void panic(std::string m) const;

  bool enabled(Level level) const;

 private:
  std::shared_ptr<const Logger> logger_;
  Fields data_;
  std::optional<Ctx> ctx_;
  std::optional<std::chrono::system_clock::time_point> time_;
};

// Thrown by panic() after the entry was written.
class PanicException : public std::runtime_error {
 public:
  explicit PanicException(const std::string& m) : std::runtime_error(m) {}
};

class Logger : public std::enable_shared_from_this<Logger>, public LevelMethods<Logger> {
 public:
  Logger();

  void set_level(Level l);
  Level level() const;
  bool is_level_enabled(Level l) const { return static_cast<int>(l) <= static_cast<int>(level()); }
  void set_formatter(std::shared_ptr<Formatter> f);
  std::shared_ptr<Formatter> formatter() const;
  void set_output(std::shared_ptr<Writer> w);
  std::shared_ptr<Writer> output() const;
  void add_hook(std::shared_ptr<Hook> h);
  // Entries written from now on skip the hook. An entry already on its way may still reach it, so the
  // caller keeps the hook alive until it is done with it (a hook that publishes through a connection
  // is removed before the connection closes).
  void remove_hook(const std::shared_ptr<Hook>& h);
  // Called by fatal() (default: std::exit).
  void set_exit_func(std::function<void(int)> f);
  void exit(int code) const;

  LogEntry entry() const;
  LogEntry with_field(std::string key, nlohmann::json value) const {
    return entry().with_field(std::move(key), std::move(value));
  }
  LogEntry with_fields(const Fields& f) const { return entry().with_fields(f); }
  LogEntry with_error(const Error& e) const { return entry().with_error(e); }
  LogEntry with_ctx(const Ctx& c) const { return entry().with_ctx(c); }

  void log(Level level, std::string m) const { entry().log(level, std::move(m)); }
  void fatal(std::string m) const { entry().fatal(std::move(m)); }
  void panic(std::string m) const { entry().panic(std::move(m)); }
  bool enabled(Level l) const { return is_level_enabled(l); }

  // Runs the hooks of the entry's level, in order; the first failure stops the chain and is printed as
  // "Failed to fire hook: <error>" on standard error. Then formats and writes the entry to the output.
  void write_entry(Entry& e) const;

 private:
  std::shared_ptr<const Logger> self() const;

  mutable std::shared_mutex m_;
  mutable std::mutex out_m_;
  int level_ = static_cast<int>(Level::Info);
  std::shared_ptr<Formatter> formatter_;
  std::shared_ptr<Writer> out_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  std::function<void(int)> exit_;
};

// A hook attached to a logger for as long as this holds it. An application keeps the hooks it adds (a broker
// copy of its log) this way: the logger is often the process's standard one and outlives the application, and
// a hook left in it would run on (its thread, what it publishes through) into the process's exit. release()
// (or the destructor) takes the hook out of the logger, then drops this reference, as a rule the last one, so
// the hook hands on what it holds and ends there.
template <class H = Hook>
class AttachedHook {
 public:
  AttachedHook() = default;
  AttachedHook(std::shared_ptr<Logger> log, std::shared_ptr<H> hook) : log_(std::move(log)), hook_(std::move(hook)) {
    if (log_ && hook_) log_->add_hook(hook_);
  }
  AttachedHook(AttachedHook&&) noexcept = default;
  AttachedHook& operator=(AttachedHook&& o) noexcept {
    if (this != &o) {
      release();
      log_ = std::move(o.log_);
      hook_ = std::move(o.hook_);
    }
    return *this;
  }
  AttachedHook(const AttachedHook&) = delete;
  AttachedHook& operator=(const AttachedHook&) = delete;
  ~AttachedHook() { release(); }

  void release() {
    if (log_ && hook_) log_->remove_hook(hook_);
    hook_.reset();
    log_.reset();
  }
  explicit operator bool() const { return hook_ != nullptr; }
  H* operator->() const { return hook_.get(); }

 private:
  std::shared_ptr<Logger> log_;
  std::shared_ptr<H> hook_;
};

// A line logger: what the toolkit's AMQP kit, access logs and request logs write through (the system
// logger implements it; an adapter over any Logger is below).
class LineLogger {
 public:
  virtual ~LineLogger() = default;
  virtual void InfoStr(const Ctx& ctx, const std::string& text) = 0;
  virtual void ErrorStr(const Ctx& ctx, const std::string& text) = 0;
};

// InfoStr/ErrorStr over a logger: info and error entries bound to the context.
class LoggerLineAdapter : public LineLogger {
 public:
  explicit LoggerLineAdapter(std::shared_ptr<Logger> l) : l_(std::move(l)) {}
  void InfoStr(const Ctx& ctx, const std::string& text) override { l_->with_ctx(ctx).info(text); }
  void ErrorStr(const Ctx& ctx, const std::string& text) override { l_->with_ctx(ctx).error(text); }

 private:
  std::shared_ptr<Logger> l_;
};

// A logger at level info writing text lines to standard error.
std::shared_ptr<Logger> new_logger();

}  // namespace tools::logging
