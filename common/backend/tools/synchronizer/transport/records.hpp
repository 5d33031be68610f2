#pragma once
// The records that travel in replication messages, and their JSON forms:
//   Request      {"Value": <any>, "Epoch": <int64>}          a change event, or a resynchronisation answer
//   SyncRequest  {"ExistEntities": [BaseEntity...] | null}    what a consumer's mirror holds
//   BaseEntity   {"id": <int64>, "update_date": "<RFC 3339>"}
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backend/tools/db/value.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::synchronizer::transport {

using tools::platform::Result;

struct Request {
  nlohmann::json Value;  // null when absent
  int64_t Epoch = 0;
};

struct BaseEntity {
  int64_t Id = 0;
  tools::db::Time UpdateDate{};
};

struct SyncRequest {
  std::optional<std::vector<BaseEntity>> ExistEntities;  // null on the wire when the mirror is empty
};

// Keys exactly as written ("Value", "Epoch"); an absent Value is null.
std::string EncodeRequest(const Request& r);
// Refuses text that is not a JSON object with an integer "Epoch" (absent reads as 0).
Result<Request> DecodeRequest(const std::string& body);

std::string EncodeSyncRequest(const SyncRequest& r);
Result<SyncRequest> DecodeSyncRequest(const std::string& body);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, "Z" for UTC.
std::string FormatTime(tools::db::Time t);
// RFC 3339 with any offset (or "Z"), fraction optional.
Result<tools::db::Time> ParseTime(const std::string& text);

}  // namespace tools::synchronizer::transport

namespace tools::synchronizer::transport {
// Writes one line to standard error with a date and time stamp ("2006/01/02 15:04:05 text").
void PrintLine(const std::string& text);
// How a composition root writes the fatal line of a replication start-up that cannot go on (to the
// service log, say); it need not end the process.
using FatalFunc = std::function<void(const std::string& text)>;
// Writes the line through fatal (PrintLine when none is given), flushes the standard streams and ends
// the process at once with status 1: exit handlers and static destructors are left unrun, since the
// broker connection's and the log hooks' threads are still working then.
[[noreturn]] void Exit(const std::string& text, const FatalFunc& fatal = {});
}  // namespace tools::synchronizer::transport
