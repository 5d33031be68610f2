/*
 * Wraps libzip archives in move-only owners, for reading and for writing. Unpacking first holds
 * the sizes the directory declares against the limits, then streams each entry through a sink that
 * counts the real bytes before it writes them. On the writing side entries are only queued: libzip
 * reads their sources when the archive is closed, so files and held bytes must last until then.
 * Errors are turned into text before the handle that owns them is released.
 */
#include "common/backend/tools/zip/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/backend/tools/fsutil/confine.hpp"

namespace tools::zip {

using platform::Error;
using platform::fail;
using platform::fail_wrap;

namespace {
// The error's text; the error is finished.
std::string finish_error(zip_error_t& err) {
  // The text belongs to the error, so it is copied out before zip_error_fini releases it.
  std::string m = zip_error_strerror(&err);
  zip_error_fini(&err);
  return m;
}
// The text of a libzip error code (what zip_open and zip_fclose give).
std::string code_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  return finish_error(err);
}
// The archive over the source; when it cannot be opened, the source is freed and err finished.
Result<::zip*> open_source(zip_source_t* src, int flags, zip_error_t& err) {
  ::zip* z = zip_open_from_source(src, flags, &err);
  if (z == nullptr) {
    std::string m = finish_error(err);
    // libzip takes over the source only when the open succeeds; after a failure it is still ours
    // to free.
    zip_source_free(src);
    return fail(m);
  }
  return z;
}
}  // namespace

Result<Reader> Reader::FromMemory(std::string_view bytes, Names names) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the bytes; it reads them in place, without a copy.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return fail(finish_error(err));
  // The consistency check refuses an archive whose central directory repeats a name.
  auto z = open_source(src, names == Names::unique ? ZIP_RDONLY | ZIP_CHECKCONS : ZIP_RDONLY, err);
  if (!z) return fail(z.error());
  return Reader(*z);
}

Result<Reader> Reader::FromFile(const std::string& path) {
  int code = 0;
  ::zip* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (z == nullptr) return fail(code_text(code));
  return Reader(z);
}

Result<Reader> Reader::FromFileRange(int fd, std::uint64_t offset, std::uint64_t length, Names names) {
  // A descriptor of its own (its own offset), also for a file that has no name any more.
  std::FILE* f = std::fopen(fmt::format("/proc/self/fd/{}", fd).c_str(), "rbe");
  if (f == nullptr) return fail(std::strerror(errno));
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_filep_create(f, offset, static_cast<zip_int64_t>(length), &err);
  if (src == nullptr) {
    // Once created, the source owns f and closes it; only this failure leaves the closing to us.
    std::fclose(f);
    return fail(finish_error(err));
  }
  auto z = open_source(src, names == Names::unique ? ZIP_RDONLY | ZIP_CHECKCONS : ZIP_RDONLY, err);
  if (!z) return fail(z.error());
  return Reader(*z);
}

// The moved-from reader keeps a null handle, so its destructor frees nothing and its size() is 0.
Reader::Reader(Reader&& o) noexcept : z_(o.z_) { o.z_ = nullptr; }
Reader& Reader::operator=(Reader&& o) noexcept {
  if (this != &o) {
    if (z_) zip_discard(z_);
    z_ = o.z_;
    o.z_ = nullptr;
  }
  return *this;
}
Reader::~Reader() {
  if (z_) zip_discard(z_);
}

std::size_t Reader::size() const { return z_ ? static_cast<std::size_t>(zip_get_num_entries(z_, 0)) : 0; }

Result<Entry> Reader::entry(std::size_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z_, index, 0, &st) != 0) return fail(zip_strerror(z_));
  Entry e;
  e.name = st.name ? st.name : "";
  // A size the archive does not record counts as 0.
  e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  e.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  mode_t mode = 0;
  if (zip_file_get_external_attributes(z_, index, 0, &opsys, &attrs) == 0 && opsys == ZIP_OPSYS_UNIX) {
    // For entries made on Unix the upper 16 bits of the attributes are the st_mode: 0x81A40000
    // gives 0100644, a plain file with permissions 0644. For other systems mode stays 0, so only a
    // trailing slash can mark a folder.
    mode = static_cast<mode_t>(attrs >> 16);
  }
  e.is_dir = e.name.ends_with('/') || S_ISDIR(mode);
  e.is_link = S_ISLNK(mode);
  // An entry recorded with no permission bits at all also gets the default, since 0 cannot be told
  // from a missing mode.
  e.mode = (mode & 0777) != 0 ? (mode & 0777) : (e.is_dir ? 0775 : 0666);
  return e;
}

Status Reader::read(std::size_t index, const std::function<bool(std::string_view)>& sink) const {
  zip_file_t* f = zip_fopen_index(z_, index, 0);
  if (f == nullptr) return fail(zip_strerror(z_));
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string m = zip_file_strerror(f);
      zip_fclose(f);
      return fail(m);
    }
    // Zero means the end of the entry. An empty entry gets here without one call of the sink.
    if (n == 0) break;
    if (!sink(std::string_view(buf, static_cast<std::size_t>(n)))) {
      zip_fclose(f);
      // The reason is taken from errno, as a failed write leaves it, with EIO when errno is 0.
      return fail(std::strerror(errno != 0 ? errno : EIO));
    }
  }
  if (int rc = zip_fclose(f); rc != 0) return fail(code_text(rc));
  return {};
}

namespace {
Error limit_error(std::string what) { return Error::of(LimitExceeded(std::move(what))); }
bool over_ratio(std::uint64_t inflated, std::uint64_t compressed, std::uint64_t ratio) {
  // The floor of 1 keeps a compressed size of 0 from making the product 0. Exactly the ratio still
  // passes: at 200, 1000 compressed bytes may inflate to 200000 but not to 200001.
  return inflated > std::max<std::uint64_t>(compressed, 1) * ratio;
}
}  // namespace

Status CheckLimits(const Reader& archive, const Limits& l) {
  const std::size_t n = archive.size();
  if (n > l.max_entries) {
    return fail(limit_error(fmt::format("archive has {} entries, more than {}", n, l.max_entries)));
  }
  std::uint64_t total = 0, compressed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto e = archive.entry(i);
    if (!e) return std::unexpected(e.error());
    // Folders count towards max_entries, but their sizes are ignored because Unpack never reads
    // their content.
    if (e->is_dir) continue;
    if (e->size > l.max_entry_bytes) {
      return fail(limit_error(
          fmt::format("entry \"{}\" inflates to {} bytes, more than {}", e->name, e->size, l.max_entry_bytes)));
    }
    // With the defaults, 2 MiB (2097152 bytes) packed into 8 KiB is refused, as 8192 * 200 is
    // 1638400; packed into 12 KiB it passes, as 12288 * 200 is 2457600.
    if (e->size > l.ratio_floor && over_ratio(e->size, e->compressed_size, l.max_ratio)) {
      return fail(limit_error(fmt::format("entry \"{}\" inflates more than {} times", e->name, l.max_ratio)));
    }
    total += e->size;
    compressed += e->compressed_size;
    if (total > l.max_total_bytes) {
      return fail(limit_error(fmt::format("archive inflates to more than {} bytes", l.max_total_bytes)));
    }
  }
  // Catches many small entries that each stay under ratio_floor but together inflate past it.
  if (total > l.ratio_floor && over_ratio(total, compressed, l.max_ratio)) {
    return fail(limit_error(fmt::format("archive inflates more than {} times", l.max_ratio)));
  }
  return {};
}

bool InflateBudget::add(std::size_t n) {
  entry_ += n;
  total_ += n;
  if (entry_ > l_.max_entry_bytes) {
    over_ = fmt::format("an entry inflates to more than {} bytes", l_.max_entry_bytes);
  } else if (total_ > l_.max_total_bytes) {
    over_ = fmt::format("archive inflates to more than {} bytes", l_.max_total_bytes);
  }
  // A passed bound sticks: over_ is never cleared, so later calls answer false even after
  // start_entry(), which resets the entry's count but not the total.
  return over_.empty();
}

Error InflateBudget::error() const { return limit_error(over_.empty() ? "inflated bytes past a bound" : over_); }

Status Unpack(const Reader& archive, const std::string& dest, const UnpackMessages& m, const Limits& limits) {
  if (auto st = CheckLimits(archive, limits); !st) return fail_wrap(st.error(), m.open);
  InflateBudget budget(limits);
  for (std::size_t i = 0; i < archive.size(); ++i) {
    auto e = archive.entry(i);
    if (!e) return fail_wrap(e.error(), m.open);
    if (auto clean = fsutil::CleanRelativeText(e->name); !clean || clean->empty()) {
      // Only a folder may clean to an empty path; a file entry whose name does so is refused like
      // one that leaves the destination.
      if (clean && e->is_dir) continue;  // "./": the destination itself
      return fail(Error(fmt::format("entry \"{}\" leaves the destination", e->name)).wrap(m.open_file));
    }
    if (e->is_dir) {
      if (auto st = fsutil::MkdirBeneath(dest, e->name, 0775); !st) return fail_wrap(st.error(), m.open_file);
      continue;
    }
    auto fd = fsutil::OpenBeneath(dest, e->name, O_WRONLY | O_CREAT | O_TRUNC, e->mode, true);
    if (!fd) return fail_wrap(fd.error(), m.open_file);
    fsutil::File out(*fd);
    bool write_failed = false, over = false;
    budget.start_entry();
    auto st = archive.read(i, [&](std::string_view piece) {
      // Counted before writing, so the piece that crosses a bound never reaches the file. With a
      // bound of 100000 bytes, a first piece of 65536 is written and a second of the same size is
      // not.
      if (!budget.add(piece.size())) {
        over = true;
        return false;
      }
      if (out.write_all(piece)) return true;
      write_failed = true;
      return false;
    });
    // Tested before st, because read() reports a refusing sink with an errno text, while the
    // budget's error carries the LimitExceeded payload.
    if (over) return fail_wrap(budget.error(), m.open);
    if (!st) return fail_wrap(st.error(), write_failed ? m.copy : m.open);
    // Closed by hand, because a write error may show up only at the close.
    if (int err = out.close(); err != 0) return fail_wrap(Error(std::strerror(err)), m.copy);
  }
  return {};
}

Result<Writer> Writer::ToFile(const std::string& path) {
  int code = 0;
  ::zip* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (z == nullptr) return fail(code_text(code));
  return Writer(z, nullptr);
}

Result<Writer> Writer::ToMemory() {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) return fail(finish_error(err));
  auto z = open_source(src, ZIP_TRUNCATE, err);
  if (!z) return fail(z.error());
  // Takes a second reference, since zip_close drops the archive's own; without it the buffer would
  // be gone before close() can read the finished bytes.
  zip_source_keep(src);
  return Writer(*z, src);
}

Writer::Writer(Writer&& o) noexcept : z_(o.z_), mem_(o.mem_), held_(std::move(o.held_)) {
  o.z_ = nullptr;
  o.mem_ = nullptr;
}
Writer& Writer::operator=(Writer&& o) noexcept {
  if (this != &o) {
    // The old archive is discarded before held_ is replaced, because its queued sources still
    // point into those strings.
    if (z_) zip_discard(z_);
    if (mem_) zip_source_free(mem_);
    z_ = o.z_;
    mem_ = o.mem_;
    held_ = std::move(o.held_);
    o.z_ = nullptr;
    o.mem_ = nullptr;
  }
  return *this;
}
Writer::~Writer() {
  // This body runs before held_ is destroyed, so queued sources go while their bytes still exist.
  if (z_) zip_discard(z_);
  if (mem_) zip_source_free(mem_);
}

Status Writer::added(long long index, const std::string& name) {
  // A negative index is a failed zip_file_add; the callers have freed the source by then, and the
  // reason still stands in the archive's error.
  if (index < 0) return fail(fmt::format("{}: {}", name, zip_strerror(z_)));
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(z_, i, ZIP_CM_DEFLATE, 0) != 0) return fail(zip_strerror(z_));
  // DOS date 0: the entry carries no modification time.
  if (zip_file_set_dostime(z_, i, 0, 0, 0) != 0) return fail(zip_strerror(z_));
  return {};
}

Status Writer::add_file(const std::string& name, const std::string& path) {
  zip_source_t* s = zip_source_file(z_, path.c_str(), 0, -1);
  if (s == nullptr) return fail(fmt::format("{}: {}", path, zip_strerror(z_)));
  // Adding a name again replaces the earlier entry instead of failing.
  zip_int64_t idx = zip_file_add(z_, name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (idx < 0) zip_source_free(s);
  return added(idx, name);
}

Status Writer::add_bytes(const std::string& name, std::string bytes) {
  // Each string sits behind its own pointer, so its address, which libzip keeps, stays the same
  // when the vector grows or the writer is moved.
  held_.push_back(std::make_unique<std::string>(std::move(bytes)));
  const std::string& b = *held_.back();
  zip_source_t* s = zip_source_buffer(z_, b.data(), b.size(), 0);
  if (s == nullptr) return fail(zip_strerror(z_));
  zip_int64_t idx = zip_file_add(z_, name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (idx < 0) zip_source_free(s);
  return added(idx, name);
}

Result<std::string> Writer::close() {
  if (z_ == nullptr) return fail("archive already closed");
  if (zip_close(z_) != 0) {
    std::string m = zip_strerror(z_);
    // A failed zip_close leaves the archive open, so it has to be discarded here.
    zip_discard(z_);
    z_ = nullptr;
    return fail(m);
  }
  // zip_close has freed the handle; null keeps the destructor from discarding it again and makes a
  // second close() fail. Only now may the held bytes go.
  z_ = nullptr;
  held_.clear();
  std::string out;
  if (mem_ != nullptr) {
    if (zip_source_open(mem_) != 0) return fail("archive buffer cannot be read");
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_source_read(mem_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    zip_source_close(mem_);
    zip_source_free(mem_);
    mem_ = nullptr;
    // After the loop n is 0 at the end of the buffer and negative on a read error; the buffer is
    // released in both cases.
    if (n < 0) return fail("archive buffer cannot be read");
  }
  return out;
}

}  // namespace tools::zip
