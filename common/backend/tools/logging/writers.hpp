#pragma once
// Output writers of the logger: standard streams, an appending file, several writers at once, nothing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"

namespace tools::logging {

class StdoutWriter : public Writer {
 public:
  Status write(std::string_view b) override;
};
class StderrWriter : public Writer {
 public:
  Status write(std::string_view b) override;
};
class DiscardWriter : public Writer {
 public:
  Status write(std::string_view) override { return {}; }
  bool discards() const override { return true; }
};

// Appends to a file (created with mode 0644 when missing).
class FileWriter : public Writer {
 public:
  static Result<std::shared_ptr<FileWriter>> open(const std::string& path);
  ~FileWriter() override;
  Status write(std::string_view b) override;

 private:
  explicit FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::mutex m_;
  int fd_;
  std::string path_;
};

// Writes to each writer in turn; stops at the first failure.
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> ws) : ws_(std::move(ws)) {}
  Status write(std::string_view b) override;

 private:
  std::vector<std::shared_ptr<Writer>> ws_;
};

// Writes on a thread of its own, so a caller never waits for the outputs: write() queues the text and
// returns; the thread writes what has gathered to each output in turn, in the order it was queued, several
// writes joined into one of at most max_batch_bytes (a longer one alone). No text is dropped: while
// max_queued_bytes wait, write() waits for room. flush() returns once everything queued before it is
// written; destruction flushes. A failing output is reported on standard error and the others still get
// the text.
//
//   auto out = std::make_shared<AsyncWriter>(std::vector<std::shared_ptr<Writer>>{file, stdout_writer});
//   logger->add_hook(std::make_shared<WriterHook>(out, all_levels()));
class AsyncWriter : public Writer {
 public:
  struct Options {
    std::size_t max_batch_bytes = 64 * 1024;
    std::size_t max_queued_bytes = 8 * 1024 * 1024;
    // How long the thread lets writes gather after the first one wakes it.
    std::chrono::microseconds gather{500};
  };
  explicit AsyncWriter(std::vector<std::shared_ptr<Writer>> outputs) : AsyncWriter(std::move(outputs), Options{}) {}
  AsyncWriter(std::vector<std::shared_ptr<Writer>> outputs, Options options);
  ~AsyncWriter() override;
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;
  Status write(std::string_view b) override;
  // Queues an entry f has already decorated; the thread formats it (f->format_decorated) in its place among
  // the writes, so the caller pays for no formatting. f formats detached (Formatter::formats_detached).
  void write_entry(std::shared_ptr<Formatter> f, Entry e);
  void flush();
  // Flushes every writer alive, for a process about to end without destructors (std::exit does it itself).
  static void flush_all();

 private:
  // An entry waiting to be formatted; its line goes where queued_ ended when it came.
  struct Deferred {
    std::size_t at;
    std::shared_ptr<Formatter> f;
    Entry e;
  };
  void loop(std::stop_token st);
  std::size_t pending_bytes() const { return queued_.size() + deferred_bytes_; }
  // Formats the deferred entries into the batch in their places.
  static void splice(std::string& batch, std::vector<std::size_t>& ends, std::vector<Deferred>& deferred);
  const std::vector<std::shared_ptr<Writer>> outputs_;
  const Options options_;
  std::mutex m_;
  std::condition_variable_any wake_;     // text queued, or stop
  std::condition_variable_any written_;  // a batch written: room, flushes
  std::string queued_;
  std::vector<std::size_t> ends_;  // where each write of queued_ ends
  std::vector<Deferred> deferred_;
  std::size_t deferred_bytes_ = 0;  // an estimate of the lines deferred_ will make
  std::uint64_t queued_count_ = 0, written_count_ = 0;
  std::jthread thread_;  // last: started once the rest is in place
};

// Collects everything written (tests and in-memory captures).
class MemoryWriter : public Writer {
 public:
  Status write(std::string_view b) override;
  std::string text() const;
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex m_;
  std::string buf_;
};

// A hook that formats entries of the given levels and writes them (the logger's own formatter when none
// is given, so decorating formatters leave their fields on the entry for later hooks).
class WriterHook : public Hook {
 public:
  // An AsyncWriter gets entries whose formatter formats detached as entries, formatted on its thread.
  WriterHook(std::shared_ptr<Writer> w, std::vector<Level> levels, std::shared_ptr<Formatter> f = nullptr)
      : w_(std::move(w)), async_(dynamic_cast<AsyncWriter*>(w_.get())), levels_(std::move(levels)), f_(std::move(f)) {}
  std::vector<Level> levels() const override { return levels_; }
  Status fire(Entry& e) override;

 private:
  std::shared_ptr<Writer> w_;
  AsyncWriter* async_;  // w_ when it is one
  std::vector<Level> levels_;
  std::shared_ptr<Formatter> f_;
};

// Levels 0..6: every level but audit.
std::vector<Level> all_levels();

}  // namespace tools::logging
