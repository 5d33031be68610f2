/*
 * Copies the input into a reused buffer, adds the prefix at each line start and hands the result
 * to Out in one call; NewLine carries the line state between writes.
 */
#include "manager/backend/internal/tools/ms-manager/prefix_logger.hpp"

namespace manager::internal::tools::ms_manager {

::tools::platform::Result<std::size_t> PrefixLogger::Write(std::string_view data) {
  buf_.clear();
  for (char c : data) {
    // The prefix waits for a line's first byte, so a closing newline leaves no bare prefix behind.
    if (NewLine) {
      buf_ += Prefix;
      buf_.push_back(' ');
      NewLine = false;
    }
    buf_.push_back(c);
    if (c == '\n') NewLine = true;
  }
  if (Out) {
    WriteResult r = Out(buf_);
    if (r.err && r.n > data.size()) {
      return ::tools::platform::fail_wrap(*r.err, "ms_manager PrefixLogger Write Write failed");
    }
  }
  return data.size();
}

}  // namespace manager::internal::tools::ms_manager
