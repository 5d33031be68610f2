#pragma once
// The audit log: one JSON record per user action, at the audit level 9, written only through the
// logger's audit hooks. Records carry serviceName, serviceVersion, instanceID, whatever the holder adds
// (remote, userID, userLogin), the action's name, its tags from the tags map and its parameters.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/backend/tools/json/visit.hpp"
#include "common/backend/tools/logging/logger.hpp"

namespace tools::logging::user_logger {

using AuditAction = std::string;
using ActionTag = std::string;
using TagsMap = std::unordered_map<AuditAction, std::vector<ActionTag>>;

struct AuditParam {
  std::string Name;
  std::string Value;
  template <class V>
  void visit(V& v) {
    v("Name", Name);
    v("Value", Value);
  }
};
using ::tools::json::to_json;

class UserLogger {
 public:
  explicit UserLogger(LogEntry e, std::shared_ptr<const TagsMap> tags = nullptr)
      : entry_(std::move(e)), tags_(std::move(tags)) {}

  UserLogger WithContext(const Ctx& ctx) const { return UserLogger(entry_.with_ctx(ctx), tags_); }
  UserLogger WithTagsMap(TagsMap tags) const {
    return UserLogger(entry_, std::make_shared<const TagsMap>(std::move(tags)));
  }
  UserLogger WithTagsMap(std::shared_ptr<const TagsMap> tags) const { return UserLogger(entry_, std::move(tags)); }
  UserLogger WithFields(const Fields& f) const { return UserLogger(entry_.with_fields(f), tags_); }

  // One audit record: "tags" (or null), "name" and "params" (or null when none) added to a copy of the
  // entry, written at level 9 with an empty message.
  void Log(const AuditAction& action, const std::vector<AuditParam>& params = {}) const;

  const LogEntry& entry() const { return entry_; }
  const std::shared_ptr<const TagsMap>& tags_map() const { return tags_; }

 private:
  LogEntry entry_;
  std::shared_ptr<const TagsMap> tags_;
};

// A logger at level 9 with the hooks and its own output discarded; the formatter is WithDatetime
// around Audit. Never fails.
Result<UserLogger> NewUserLogger(const std::string& service_name, uint64_t instance_id,
                                 const std::string& service_version, std::vector<std::shared_ptr<Hook>> hooks);

}  // namespace tools::logging::user_logger
