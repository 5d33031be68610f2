/*
 * Writes data to randomly named files under one root directory and deletes each after its time to
 * live. SaveTemp records the path and expiry time in a map, and a background thread owned by the
 * object wakes about once a second to remove what has expired. The mutex guards that map, the only
 * changing state the two share.
 */
#include "manager/backend/internal/use-cases/plugin-use-cases/stand_ins.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/backend/tools/fsutil/fsutil.hpp"
#include "common/backend/tools/user-context/user_context.hpp"

namespace manager::internal::use_cases::plugin_use_cases {

namespace {

class TmpFiles final : public TmpFileRepo {
 public:
  explicit TmpFiles(std::string root) : root_(std::move(root)) {
    // Started in the body, when all members the thread uses are already constructed.
    sweeper_ = std::jthread([this](std::stop_token st) { sweep(st); });
  }
  ~TmpFiles() override {
    sweeper_.request_stop();
    cv_.notify_all();
  }

  Result<std::string> SaveTemp(const Ctx&, const std::string& data, const std::string& pattern,
                               std::chrono::seconds ttl) override {
    if (int e = ::tools::fsutil::MkdirAll(root_, 0750); e != 0) {
      return ::tools::platform::fail(fmt::format("tmp storage {}: {}", root_, std::strerror(e)));
    }
    unsigned char rnd[16];
    if (RAND_bytes(rnd, sizeof rnd) != 1) return ::tools::platform::fail("tmp storage: no random bytes");
    std::string token;
    for (unsigned char b : rnd) token += fmt::format("{:02x}", b);
    // The last star gives way to 32 hex digits: "up-*.csv" becomes "up-<32 digits>.csv". A pattern
    // without a star gets them at its end.
    std::string name = pattern;
    if (auto star = name.rfind('*'); star != std::string::npos) name.replace(star, 1, token);
    else name += token;
    const std::string path = (std::filesystem::path(root_) / name).string();
    // O_EXCL makes an existing name an error, so no other file is overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return ::tools::platform::fail(fmt::format("tmp storage create {}: {}", name, std::strerror(errno)));
    std::size_t off = 0;
    // write may take only part of the data: if 4096 of 10000 bytes go through, the next round
    // starts at offset 4096.
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return ::tools::platform::fail(fmt::format("tmp storage write {}: {}", name, std::strerror(errno)));
      }
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Registered only once fully written; the lock is not held during file work.
    std::lock_guard l(m_);
    expiry_.emplace(std::chrono::system_clock::now() + ttl, path);
    return name;
  }

  std::string RelativeToAbsolutePath(const std::string& relative) override {
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(root_) / relative, ec);
    return ec ? (std::filesystem::path(root_) / relative).string() : abs.string();
  }

 private:
  void sweep(std::stop_token st) {
    std::unique_lock l(m_);
    while (!st.stop_requested()) {
      // The wait releases the mutex, which lets SaveTemp add entries meanwhile.
      cv_.wait_for(l, std::chrono::seconds(1), [&] { return st.stop_requested(); });
      const auto now = std::chrono::system_clock::now();
      // The map is sorted by expiry, so the first entry still in the future ends the pass. Entries
      // are dropped even if the removal fails.
      while (!expiry_.empty() && expiry_.begin()->first <= now) {
        std::error_code ec;
        std::filesystem::remove(expiry_.begin()->second, ec);
        expiry_.erase(expiry_.begin());
      }
    }
  }

  std::string root_;
  std::mutex m_;
  std::condition_variable cv_;
  std::multimap<std::chrono::system_clock::time_point, std::string> expiry_;
  // Declared last, so it is destroyed first: its destructor joins the thread while the mutex,
  // condition variable and map still exist.
  std::jthread sweeper_;
};

}  // namespace

std::shared_ptr<TmpFileRepo> NewTmpFileRepo(std::string root) { return std::make_shared<TmpFiles>(std::move(root)); }

}  // namespace manager::internal::use_cases::plugin_use_cases
