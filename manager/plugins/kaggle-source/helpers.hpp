#pragma once
// The CSV text of a load: blocks of bytes from the streamed answer or from the stored archive's first
// entry, counted as they are taken, parsed with libcsv (comma, RFC 4180 quotes, strict), the number of
// fields fixed by the header line.

#include <csv.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/platform/blocking_queue.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace kaggle_source {

using tools::platform::Result;
using tools::platform::Status;

// The bytes of the CSV text, block after block.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next block; an empty one at the end.
  virtual Result<std::string_view> next() = 0;
};

// What the streamed download hands to the load: the head once, then blocks, then the end or the failure.
struct Piece {
  enum class Kind { head, block, end, failure } kind = Kind::block;
  std::string data;  // a block's bytes
  int status = 0;    // head
  std::string content_type;
  int64_t length = -1;  // head: Content-Length, -1 when not declared
  std::string error;    // failure
};
using PieceQueue = tools::platform::BlockingQueue<Piece>;

// Blocks taken from the download's queue; closing it (destruction) ends a download still running.
class StreamSource : public ByteSource {
 public:
  explicit StreamSource(std::shared_ptr<PieceQueue> pieces) : pieces_(std::move(pieces)) {}
  ~StreamSource() override { pieces_->close(); }
  Result<std::string_view> next() override;

 private:
  std::shared_ptr<PieceQueue> pieces_;
  std::string block_;
  bool ended_ = false;
};

// The first entry of a stored ZIP archive. The archive file is removed when the source is destroyed.
class ZipEntrySource : public ByteSource {
 public:
  // Opens the stored file's first entry: "file not found" for an archive without entries.
  static Result<std::unique_ptr<ZipEntrySource>> open(const std::string& path);
  ~ZipEntrySource() override;
  Result<std::string_view> next() override;
  int64_t size() const { return size_; }

 private:
  ZipEntrySource() = default;
  std::string path_;
  void* archive_ = nullptr;  // zip_t
  void* entry_ = nullptr;    // zip_file_t
  int64_t size_ = 0;
  std::string buffer_;
};

// Lines of CSV text. The first line read is the header; every line after it goes to the sink as its
// fields. A line whose number of fields differs from the header's is logged ("Read line: ...") and still
// handed on whole.
class CsvLines {
 public:
  using Sink = std::function<bool(std::vector<std::string>& fields)>;  // false: stop reading
  CsvLines(std::unique_ptr<ByteSource> source, int64_t total);
  ~CsvLines();
  CsvLines(const CsvLines&) = delete;
  CsvLines& operator=(const CsvLines&) = delete;

  // Reads up to and including the header line. Lines after it that came in the same block wait for read().
  Status header();
  // The lines after the header, to their end: true at the end of the text, false when the sink stopped;
  // an error for a text that cannot be read further (a failed source, a malformed line).
  Result<bool> read(const Sink& sink);

  int64_t total() const { return total_; }
  int64_t taken() const { return taken_; }

 private:
  static void on_field(void* data, std::size_t len, void* self);
  static void on_line(int, void* self);
  void feed();  // one more block into the parser (sets ended_ or failed_)
  bool drain(const Sink& sink);

  std::unique_ptr<ByteSource> source_;
  csv_parser parser_{};
  int64_t total_;
  int64_t taken_ = 0;
  bool ended_ = false;
  std::optional<std::string> failed_;  // the text cannot be read past the lines parsed
  long header_fields_ = -1;
  long line_ = 0;
  std::vector<std::string> fields_;              // the line being parsed
  std::vector<std::vector<std::string>> ready_;  // parsed lines not yet handed on
  std::size_t next_ready_ = 0;
};

}  // namespace kaggle_source
