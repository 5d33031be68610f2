#pragma once
// Output writers of the logger: standard streams, an appending file, several writers at once, nothing.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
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
  WriterHook(std::shared_ptr<Writer> w, std::vector<Level> levels, std::shared_ptr<Formatter> f = nullptr)
      : w_(std::move(w)), levels_(std::move(levels)), f_(std::move(f)) {}
  std::vector<Level> levels() const override { return levels_; }
  Status fire(Entry& e) override;

 private:
  std::shared_ptr<Writer> w_;
  std::vector<Level> levels_;
  std::shared_ptr<Formatter> f_;
};

// Levels 0..6: every level but audit.
std::vector<Level> all_levels();

}  // namespace tools::logging
