#pragma once
// PrefixLogger puts a plug-in's output into the manager's log: every line it forwards starts with the
// prefix and a blank; a line split over several writes gets its prefix once.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"

namespace manager::internal::tools::ms_manager {

class PrefixLogger {
 public:
  // What a write of the output did: bytes written and, when it failed, why.
  struct WriteResult {
    std::size_t n = 0;
    std::optional<::tools::platform::Error> err;
  };
  using Writer = std::function<WriteResult(std::string_view)>;

  PrefixLogger(Writer out, std::string prefix) : Out(std::move(out)), Prefix(std::move(prefix)) {}

  // Answers the input's length. A failure of Out is passed on ("ms_manager PrefixLogger Write Write failed")
  // only when Out also reports more bytes written than the input held; otherwise it is dropped, so the
  // copier of a plug-in's output never stops (a stopped copier would leave the plug-in blocked on a full
  // pipe).
  ::tools::platform::Result<std::size_t> Write(std::string_view data);

  Writer Out;
  std::string Prefix;
  bool NewLine = true;

 private:
  std::string buf_;
};

}  // namespace manager::internal::tools::ms_manager
