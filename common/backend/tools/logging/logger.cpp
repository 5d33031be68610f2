#include "common/backend/tools/logging/logger.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/backend/tools/logging/redact.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"
#include "common/backend/tools/logging/writers.hpp"

namespace tools::logging {

std::string_view level_text(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
    case Level::Audit: return "audit";
  }
  return "unknown";
}

Result<Level> level_from_number(int n) {
  if ((n >= 0 && n <= 6) || n == 9) return static_cast<Level>(n);
  return tools::platform::fail(fmt::format("not a valid log level: {}", n));
}

Result<Level> parse_level(std::string_view name) {
  std::string s(name);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::array<std::pair<std::string_view, Level>, 9> names{{{"panic", Level::Panic},
                                                                        {"fatal", Level::Fatal},
                                                                        {"error", Level::Error},
                                                                        {"warn", Level::Warn},
                                                                        {"warning", Level::Warn},
                                                                        {"info", Level::Info},
                                                                        {"debug", Level::Debug},
                                                                        {"trace", Level::Trace},
                                                                        {"audit", Level::Audit}}};
  for (auto& [n, l] : names)
    if (n == s) return l;
  return tools::platform::fail(fmt::format("not a valid log level: \"{}\"", name));
}

// ---- LogEntry ----

LogEntry LogEntry::with_field(std::string key, nlohmann::json value) const {
  LogEntry e = *this;
  e.data_[std::move(key)] = std::move(value);
  return e;
}
LogEntry LogEntry::with_fields(const Fields& fields) const {
  LogEntry e = *this;
  for (auto& [k, v] : fields) e.data_[k] = v;
  return e;
}
LogEntry LogEntry::with_error(const Error& err) const { return with_field("error", err.what()); }
LogEntry LogEntry::with_ctx(const Ctx& ctx) const {
  LogEntry e = *this;
  e.ctx_ = ctx;
  return e;
}
LogEntry LogEntry::with_time(std::chrono::system_clock::time_point t) const {
  LogEntry e = *this;
  e.time_ = t;
  return e;
}

bool LogEntry::enabled(Level level) const { return logger_ && logger_->is_level_enabled(level); }

void LogEntry::log(Level level, std::string message) const {
  if (!enabled(level)) return;
  Entry e;
  e.logger = logger_;
  e.time = time_ ? *time_ : std::chrono::system_clock::now();
  e.level = level;
  e.data = data_;
  e.ctx = ctx_;
  if (level == Level::Panic) {
    std::string copy = message;
    e.message = std::move(message);
    logger_->write_entry(e);
    throw PanicException(copy);
  }
  e.message = std::move(message);
  logger_->write_entry(e);
}

void LogEntry::fatal(std::string m) const {
  log(Level::Fatal, std::move(m));
  if (logger_) logger_->exit(1);
}

void LogEntry::panic(std::string m) const {
  log(Level::Panic, m);
  // A logger can never be below panic level, so log() has thrown already; this keeps the promise anyway.
  throw PanicException(m);
}

// ---- Logger ----

Logger::Logger()
    : formatter_(std::make_shared<TextFormatter>()),
      out_(std::make_shared<StderrWriter>()),
      exit_([](int code) { std::exit(code); }) {}

void Logger::set_level(Level l) {
  std::unique_lock lock(m_);
  level_ = static_cast<int>(l);
}
Level Logger::level() const {
  std::shared_lock lock(m_);
  return static_cast<Level>(level_);
}
void Logger::set_formatter(std::shared_ptr<Formatter> f) {
  std::unique_lock lock(m_);
  formatter_ = std::move(f);
}
std::shared_ptr<Formatter> Logger::formatter() const {
  std::shared_lock lock(m_);
  return formatter_;
}
void Logger::set_output(std::shared_ptr<Writer> w) {
  std::unique_lock lock(m_);
  out_ = w ? std::move(w) : std::make_shared<DiscardWriter>();
}
std::shared_ptr<Writer> Logger::output() const {
  std::shared_lock lock(m_);
  return out_;
}
void Logger::add_hook(std::shared_ptr<Hook> h) {
  if (!h) return;
  std::unique_lock lock(m_);
  hooks_.push_back(std::move(h));
}
void Logger::remove_hook(const std::shared_ptr<Hook>& h) {
  std::unique_lock lock(m_);
  std::erase(hooks_, h);
}
void Logger::set_exit_func(std::function<void(int)> f) {
  std::unique_lock lock(m_);
  exit_ = std::move(f);
}
void Logger::exit(int code) const {
  std::function<void(int)> f;
  {
    std::shared_lock lock(m_);
    f = exit_;
  }
  if (f) f(code);
}

std::shared_ptr<const Logger> Logger::self() const {
  if (auto p = weak_from_this().lock()) return p;
  // Not owned by a shared_ptr (a logger on the stack or a member): a non-owning handle.
  return std::shared_ptr<const Logger>(std::shared_ptr<const Logger>(), this);
}

LogEntry Logger::entry() const { return LogEntry(self()); }

void Logger::write_entry(Entry& e) const {
  redact_entry(e);
  std::vector<std::shared_ptr<Hook>> hooks;
  std::shared_ptr<Formatter> formatter;
  std::shared_ptr<Writer> out;
  {
    std::shared_lock lock(m_);
    hooks = hooks_;
    formatter = formatter_;
    out = out_;
  }
  for (auto& h : hooks) {
    auto lv = h->levels();
    if (std::find(lv.begin(), lv.end(), e.level) == lv.end()) continue;
    std::string err;
    try {
      auto s = h->fire(e);
      if (!s) err = s.error().what();
    } catch (const std::exception& ex) {
      err = ex.what();
    } catch (...) {
      err = "unknown exception";
    }
    if (!err.empty()) {
      std::fprintf(stderr, "Failed to fire hook: %s\n", err.c_str());
      break;
    }
  }
  if (!out || out->discards() || !formatter) return;
  Result<std::string> line = [&]() -> Result<std::string> {
    try {
      return formatter->format_entry(e);
    } catch (const std::exception& ex) {
      return tools::platform::fail(ex.what());
    }
  }();
  if (!line) {
    std::fprintf(stderr, "Failed to obtain reader, %s\n", line.error().what().c_str());
    return;
  }
  std::lock_guard lock(out_m_);
  auto w = out->write(*line);
  if (!w) std::fprintf(stderr, "Failed to write to log, %s\n", w.error().what().c_str());
}

std::shared_ptr<Logger> new_logger() { return std::make_shared<Logger>(); }

}  // namespace tools::logging
