#pragma once
// ZIP archives through libzip: reading entries, unpacking into a folder, writing to a file or to memory.
//
//   auto r = zip::Reader::FromFile(upload);              // or FromMemory(bytes): the bytes outlive the reader
//   Status st = zip::Unpack(*r, dest, messages);         // confined, links become files, no setuid bits
//
//   auto w = zip::Writer::ToFile(archive);               // or ToMemory()
//   w->add_file("a.csv", "/path/of/a.csv");              // deflated, read from the file when closing
//   auto bytes = w->close();                             // the archive's bytes for ToMemory, else empty
//
// Rules of Unpack (shared by every caller that unpacks client archives):
// - Entries are handled in archive order; the first failure ends the unpacking and what was written stays.
// - A target is the destination joined with the entry's name and cleaned (tools/fsutil/confine.hpp); an
//   entry that would leave the destination fails. Targets are opened without following links.
// - A directory entry (name ending in "/" or a folder's recorded mode) becomes a folder (0775). Any other
//   entry is a plain file (a link entry too: its bytes are written as the file's content), created or
//   truncated with the recorded permission bits (0777 at most: setuid, setgid and sticky are dropped; an
//   archive without Unix modes gives 0666), parents made 0775.
// - Bounds (Limits): the number of entries, each entry's inflated bytes, all entries' inflated bytes and
//   the inflation ratio (inflated to compressed bytes, of each entry past `ratio_floor` and of the whole
//   archive) are checked against the directory before anything is written, and the inflated bytes again
//   while they are written (a directory may lie). Past a bound the unpacking fails with a `LimitExceeded`
//   payload; the caller removes what was written.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/platform/error.hpp"

struct zip;
struct zip_source;

namespace tools::zip {

using platform::Result;
using platform::Status;

struct Entry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
  mode_t mode = 0666;  // permission bits only
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
};

// Bounds of inflating a client's archive; the defaults lie well above real packages.
struct Limits {
  std::uint64_t max_entries = 10000;
  std::uint64_t max_entry_bytes = 512ull << 20;
  std::uint64_t max_total_bytes = 1ull << 30;
  std::uint64_t max_ratio = 200;
  std::uint64_t ratio_floor = 1ull << 20;  // entries inflating to less are not held to the ratio
};

// The payload of a failure past a bound (error.is<LimitExceeded>()).
struct LimitExceeded final : platform::ErrorPayload {
  explicit LimitExceeded(std::string w) : what(std::move(w)) {}
  std::string text() const override { return what; }
  std::string what;
};

// Checks the archive's directory against the limits; a failure carries LimitExceeded.
class Reader;
Status CheckLimits(const Reader& archive, const Limits& limits);

// Counts inflated bytes against the limits while they are read; a false from add() ends the reading.
class InflateBudget {
 public:
  explicit InflateBudget(const Limits& limits) : l_(limits) {}
  void start_entry() { entry_ = 0; }
  bool add(std::size_t n);
  // The error of the bound passed (LimitExceeded payload).
  platform::Error error() const;

 private:
  Limits l_;
  std::uint64_t entry_ = 0, total_ = 0;
  std::string over_;
};

class Reader {
 public:
  // unique: an archive that repeats a name (or whose local headers disagree with its central directory) is
  // refused; repeated: repeated names are kept, each entry read by its index in central-directory order.
  enum class Names { unique, repeated };
  static Result<Reader> FromMemory(std::string_view bytes, Names names = Names::unique);
  static Result<Reader> FromFile(const std::string& path);
  // The archive that lies at [offset, offset + length) of an open file (a part of a spilled request body),
  // read through a descriptor of its own; names as for FromMemory.
  static Result<Reader> FromFileRange(int fd, std::uint64_t offset, std::uint64_t length, Names names = Names::unique);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  std::size_t size() const;
  Result<Entry> entry(std::size_t index) const;
  // The entry's decompressed bytes, piece by piece; a false from the sink stops with an error.
  Status read(std::size_t index, const std::function<bool(std::string_view)>& sink) const;

 private:
  explicit Reader(::zip* z) : z_(z) {}
  ::zip* z_ = nullptr;
};

// The texts an unpacking failure is wrapped with, one per step.
struct UnpackMessages {
  std::string open_file;  // creating a target (or a folder, or a refused name)
  std::string open;       // opening an entry's content
  std::string copy;       // copying it
};

Status Unpack(const Reader& archive, const std::string& dest, const UnpackMessages& messages,
              const Limits& limits = {});

class Writer {
 public:
  static Result<Writer> ToFile(const std::string& path);
  static Result<Writer> ToMemory();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();  // an archive not closed is discarded

  // Deflated entries without a modification time.
  Status add_file(const std::string& name, const std::string& path);
  Status add_bytes(const std::string& name, std::string bytes);
  // Writes the archive: its bytes for ToMemory, else empty.
  Result<std::string> close();

 private:
  Writer(::zip* z, ::zip_source* mem) : z_(z), mem_(mem) {}
  Status added(long long index, const std::string& name);
  ::zip* z_ = nullptr;
  ::zip_source* mem_ = nullptr;
  std::vector<std::unique_ptr<std::string>> held_;
};

}  // namespace tools::zip
