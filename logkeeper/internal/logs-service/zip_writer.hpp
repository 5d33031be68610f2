#pragma once
// A ZIP archive written front to back onto a sink (no seeking): Deflate entries with data descriptors,
// then the central directory. Entries and the archive stay below 4 GiB (no ZIP64).
//
//   ZipWriter zip([&](std::string_view bytes) { return out.write(bytes); });
//   KV_CHECK(zip.begin_entry("manager.log"));
//   KV_CHECK(zip.write(data));
//   KV_CHECK(zip.end_entry());
//   KV_CHECK(zip.close());

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/platform/error.hpp"

namespace logkeeper::internal::logs_service {

using tools::platform::Status;

class ZipWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;
  explicit ZipWriter(Sink sink);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Status begin_entry(const std::string& name);
  Status write(std::string_view data);
  Status end_entry();
  // Ends an open entry and writes the central directory.
  Status close();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  Status emit(std::string_view bytes);
  Status deflate_chunk(std::string_view data, int flush);

  Sink sink_;
  std::vector<Entry> entries_;
  bool open_ = false;
  bool closed_ = false;
  std::uint64_t offset_ = 0;
  std::uint16_t dos_time_ = 0, dos_date_ = 0;
  z_stream z_{};
  bool z_ready_ = false;
};

}  // namespace logkeeper::internal::logs_service
