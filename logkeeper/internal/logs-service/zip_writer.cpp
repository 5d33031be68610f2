/*
 * Builds a ZIP archive in one forward pass. Each entry goes out as a local header, raw Deflate
 * data and a descriptor with the checksum and sizes, while entries_ keeps the same facts for the
 * central directory that close writes last. Everything passes through emit, whose running offset_
 * supplies the positions stored in the directory. One zlib stream is reused for all entries, so
 * only one can be open at a time.
 */
#include "logkeeper/internal/logs-service/zip_writer.hpp"

#include <ctime>

namespace logkeeper::internal::logs_service {

using tools::platform::fail;

namespace {

// ZIP numbers are little-endian whatever the host: put32 of 0x04034b50 yields the bytes 50 4b 03
// 04.
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v & 0xffff));
  put16(s, static_cast<std::uint16_t>(v >> 16));
}

constexpr std::uint16_t kVersion = 20;
// Tells readers that the checksum and sizes follow the data, as they are unknown when the header
// is sent.
constexpr std::uint16_t kFlagDescriptor = 1u << 3;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint16_t kDeflate = 8;

}  // namespace

ZipWriter::ZipWriter(Sink sink) : sink_(std::move(sink)) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // DOS time packs hours, minutes and two-second units: 13:45:30 becomes 26624 + 1440 + 15 =
  // 28079. The date counts years from 1980, whereas tm_year counts from 1900.
  dos_time_ = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  dos_date_ = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

ZipWriter::~ZipWriter() {
  if (z_ready_) deflateEnd(&z_);
}

Status ZipWriter::emit(std::string_view bytes) {
  offset_ += bytes.size();
  return sink_(bytes);
}

Status ZipWriter::begin_entry(const std::string& name) {
  if (closed_) return fail("zip writer closed");
  if (open_) {
    if (auto st = end_entry(); !st) return st;
  }
  Entry e;
  e.name = name;
  // Taken before the header is emitted, since the directory must point at the header's first byte.
  e.offset = offset_;
  e.crc = crc32(0, nullptr, 0);
  std::string h;
  put32(h, 0x04034b50);
  put16(h, kVersion);
  put16(h, kFlagDescriptor | kFlagUtf8);
  put16(h, kDeflate);
  put16(h, dos_time_);
  put16(h, dos_date_);
  put32(h, 0);  // crc, sizes: in the data descriptor
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<std::uint16_t>(name.size()));
  put16(h, 0);
  h += name;
  entries_.push_back(std::move(e));
  if (!z_ready_) {
    // Negative window bits select raw Deflate without the zlib wrapper, as ZIP requires.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail("zip writer deflateInit2 failed");
    }
    z_ready_ = true;
  } else {
    deflateReset(&z_);
  }
  open_ = true;
  return emit(h);
}

Status ZipWriter::deflate_chunk(std::string_view data, int flush) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_.avail_in = static_cast<uInt>(data.size());
  char buf[64 * 1024];
  do {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) return fail("zip writer deflate failed");
    std::size_t n = sizeof buf - z_.avail_out;
    if (n > 0) {
      entries_.back().compressed += n;
      if (auto st = emit(std::string_view(buf, n)); !st) return st;
    }
  } while (z_.avail_out == 0 || (flush == Z_FINISH && z_.avail_in > 0));
  return {};
}

Status ZipWriter::write(std::string_view data) {
  if (!open_) return fail("zip writer: no open entry");
  auto& e = entries_.back();
  // Checksum and size cover the uncompressed bytes; deflate_chunk counts the compressed ones.
  e.crc = crc32(e.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  e.size += data.size();
  return deflate_chunk(data, Z_NO_FLUSH);
}

Status ZipWriter::end_entry() {
  if (!open_) return {};
  open_ = false;
  // Finishing flushes what zlib still buffers, so e.compressed is final only after this call.
  if (auto st = deflate_chunk({}, Z_FINISH); !st) return st;
  const auto& e = entries_.back();
  std::string d;
  put32(d, 0x08074b50);
  put32(d, e.crc);
  put32(d, static_cast<std::uint32_t>(e.compressed));
  put32(d, static_cast<std::uint32_t>(e.size));
  return emit(d);
}

Status ZipWriter::close() {
  if (closed_) return {};
  if (auto st = end_entry(); !st) return st;
  closed_ = true;
  std::string cd;
  for (const auto& e : entries_) {
    put32(cd, 0x02014b50);
    put16(cd, kVersion);
    put16(cd, kVersion);
    put16(cd, kFlagDescriptor | kFlagUtf8);
    put16(cd, kDeflate);
    put16(cd, dos_time_);
    put16(cd, dos_date_);
    put32(cd, e.crc);
    put32(cd, static_cast<std::uint32_t>(e.compressed));
    put32(cd, static_cast<std::uint32_t>(e.size));
    put16(cd, static_cast<std::uint16_t>(e.name.size()));
    put16(cd, 0);  // extra
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, 0);  // external attributes
    put32(cd, static_cast<std::uint32_t>(e.offset));
    cd += e.name;
  }
  // The directory is still only in cd, so offset_ is the position where it will start.
  std::uint64_t cd_offset = offset_;
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put32(end, static_cast<std::uint32_t>(cd.size()));
  put32(end, static_cast<std::uint32_t>(cd_offset));
  put16(end, 0);
  if (auto st = emit(cd); !st) return st;
  return emit(end);
}

}  // namespace logkeeper::internal::logs_service
