/*
 * Caches access snapshots as JSON under one key per module and user, and evicts them in groups.
 * Set writes the snapshot and records its key as a field in three relation hashes; an eviction
 * reads the fields of one such hash and deletes the listed snapshots together with the hash.
 * EraseByRelationsKey repeats that round while other writers change the hash under it. Get tries
 * the strict DecodeSnapshot first and falls back to the full JSON reader for any text it declines.
 */
#include "manager/backend/internal/cache/user-access-cache/user_access_cache.hpp"

#include <chrono>
#include <charconv>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::cache::user_access_cache {

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
using ::tools::redis::Reply;

// Module "m" and user 7 give "user-access-info-m-7". Set stores this same string as the field name
// in the relation hashes, and eviction deletes by it, so both must come from here.
std::string SnapshotKey(const std::string& module, std::uint64_t user_id) {
  return fmt::format("user-access-info-{}-{}", module, user_id);
}
std::string ModuleRelationKey(const std::string& module) { return "user-access-info_module-depends-" + module; }
std::string UserRelationKey(std::uint64_t user_id) { return fmt::format("user-access-info_user-depends-{}", user_id); }
std::string RoleRelationKey(std::uint64_t role_id) { return fmt::format("user-access-info_role-depends-{}", role_id); }

namespace {

// A cursor over the text: each step consumes what it expects or fails.
struct Scan {
  // The part not read yet. It is a view, so the scanned text must outlive the Scan.
  std::string_view s;
  // Consumes nothing on a mismatch, which lets callers try alternatives in turn, such as "null"
  // before a number.
  bool lit(std::string_view l) {
    if (!s.starts_with(l)) return false;
    s.remove_prefix(l.size());
    return true;
  }
  // Reads one integer and moves the cursor only on success. Forms that the full JSON reader might
  // reject or treat differently are declined here rather than interpreted.
  template <class T>
  bool number(T& out) {
    // Digits only (a leading '-' for signed values): no '+', no leading zeros, no fraction or exponent.
    std::size_t n = 0;
    if constexpr (std::is_signed_v<T>) {
      if (n < s.size() && s[n] == '-') ++n;
    }
    const std::size_t first = n;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // Here first is the index of the first digit. "0" passes with one digit at index 0, "07" fails
    // for having two digits, and "-0" fails because its zero stands at index 1.
    if (n == first || (s[first] == '0' && (n - first > 1 || first > 0))) return false;  // "", "07", "-0"
    // In "4.0" the digits end before the point; without this check the 4 would be taken as a
    // complete integer.
    if (n < s.size() && (s[n] == '.' || s[n] == 'e' || s[n] == 'E')) return false;
    // from_chars reports a value that does not fit T, so 9223372036854775808 fails for a signed
    // 64-bit T instead of wrapping.
    auto [end, ec] = std::from_chars(s.data(), s.data() + n, out);
    if (ec != std::errc() || end != s.data() + n) return false;
    s.remove_prefix(n);
    return true;
  }
  // Keeps null and [] apart: null leaves the optional empty, while [] gives an engaged, empty
  // vector. On failure the cursor and the output may be left halfway.
  template <class T>
  bool list(std::optional<std::vector<T>>& out) {
    if (lit("null")) {
      out.reset();
      return true;
    }
    if (!lit("[")) return false;
    out.emplace();
    if (lit("]")) return true;
    // After a comma another number is required, so "[4,]" fails.
    do {
      T v{};
      if (!number(v)) return false;
      out->push_back(v);
    } while (lit(","));
    return lit("]");
  }
};

}  // namespace

// Each literal carries its comma, quotes and colon, which is what fixes key order and spacing. The
// first mismatch returns at once, with the fields before it already filled in.
bool DecodeSnapshot(std::string_view text, UserAccessInfo& out) {
  Scan sc{text};
  if (!sc.lit(R"({"has_access_codes":)") || !sc.list(out.has_access_codes)) return false;
  if (!sc.lit(R"(,"user_id":)")) return false;
  if (sc.lit("null")) {
    out.user_id.reset();
  } else {
    std::uint64_t id = 0;
    if (!sc.number(id)) return false;
    out.user_id = id;
  }
  if (!sc.lit(R"(,"groups_id":)") || !sc.list(out.groups_id)) return false;
  if (!sc.lit(R"(,"is_super_user":)")) return false;
  if (sc.lit("true")) out.is_super_user = true;
  else if (sc.lit("false")) out.is_super_user = false;
  else return false;
  // The text has to end with the brace; anything after it, even a space, is declined.
  return sc.lit("}") && sc.s.empty();
}

namespace {

// Marks an EXEC aborted because the watched key changed.
struct TxFailed : ::tools::platform::ErrorPayload {
  std::string text() const override { return "redis: transaction failed"; }
};

// One round of an eviction. WATCH comes before HKEYS so that a field added between the read and
// EXEC aborts the transaction; in the other order that snapshot would be missed. The whole round
// needs one connection, as Redis keeps the watch per connection.
Status attempt(const ::tools::platform::Ctx& ctx, ::tools::redis::Conn& c, const std::string& relation_key) {
  auto watched = c.command(ctx, {"WATCH", relation_key});
  if (!watched) return std::unexpected(watched.error());
  std::vector<std::string> del = {"DEL"};
  if (auto fields = c.command(ctx, {"HKEYS", relation_key}); fields && fields->type == Reply::Type::Array) {
    for (const auto& f : fields->elements) del.push_back(f.str);
  }  // a failed read counts as an empty hash
  // With the hash's own key in the list, DEL has an argument even when no fields were found.
  del.push_back(relation_key);
  auto replies = c.pipeline(ctx, {{"MULTI"}, del, {"EXEC"}});
  if (!replies) {
    (void)c.command(ctx, {"UNWATCH"});
    return fail_wrap(replies.error(), "user_access_cache redisCache eraseByRelationsKey TxPipelined failed");
  }
  const Reply& exec = replies->back();
  // A nil EXEC reply means the watched key changed and nothing was deleted. It gets a type of its
  // own so that the caller can tell a lost race from a real failure.
  if (exec.is_nil()) return ::tools::platform::fail_with(TxFailed{});
  for (const auto& r : *replies) {
    if (r.is_error())
      return fail_wrap(fail(r.str).error(), "user_access_cache redisCache eraseByRelationsKey TxPipelined failed");
  }
  return {};
}

class redisCache final : public Interface {
 public:
  redisCache(std::shared_ptr<::tools::redis::Client> c, int max_retries)
      : client_(::tools::di::NotNil(std::move(c))), max_retries_(max_retries) {}

  Status EraseByModule(const Ctx& ctx, const std::string& module) override {
    return EraseByRelationsKey(ctx, *client_, ModuleRelationKey(module), max_retries_);
  }
  Status EraseByRole(const Ctx& ctx, std::uint64_t role_id) override {
    return EraseByRelationsKey(ctx, *client_, RoleRelationKey(role_id), max_retries_);
  }
  Status EraseByUser(const Ctx& ctx, std::uint64_t user_id) override {
    return EraseByRelationsKey(ctx, *client_, UserRelationKey(user_id), max_retries_);
  }

  // A missing snapshot is reported as a failure too, so callers cannot mistake it for a user
  // without rights.
  Result<UserAccessInfo> Get(const Ctx& ctx, const std::string& module, std::uint64_t user_id) override {
    auto v = client_->get(ctx, SnapshotKey(module, user_id));
    if (!v) return fail_wrap(v.error(), "user_access_cache redisCache Get failed");
    if (!*v) return fail("user_access_cache redisCache Get failed: redis: nil");
    UserAccessInfo info;
    if (DecodeSnapshot(**v, info)) return info;
    // DecodeSnapshot may have filled some fields before declining, and they must not mix with what
    // the full reader sets.
    info = UserAccessInfo{};
    if (auto s = info.unmarshal_json(**v); !s)
      return fail_wrap(s.error(), "user_access_cache redisCache Get Unmarshal failed");
    return info;
  }

  Status Set(const Ctx& ctx, const std::string& module, std::uint64_t user_id, std::uint64_t role_id,
             const UserAccessInfo& info) override {
    std::string json;
    try {
      json = info.marshal_json();
    } catch (const std::exception& e) {
      return fail_wrap(fail(e.what()).error(), "user_access_cache redisCache Set Marshal failed");
    }
    const std::string key = SnapshotKey(module, user_id);
    const std::string ttl = std::to_string(kTTL.count());
    std::vector<std::vector<std::string>> cmds = {{"SET", key, json, "EX", ttl}};
    // The hash field's name is the snapshot key and its value stays unused. EXPIRE is renewed on
    // every Set and follows the SET, so a hash does not lapse before the newest snapshot it lists,
    // which would put that snapshot beyond eviction.
    for (const auto& rel : {ModuleRelationKey(module), UserRelationKey(user_id), RoleRelationKey(role_id)}) {
      cmds.push_back({"HSETNX", rel, key, ""});
      cmds.push_back({"EXPIRE", rel, ttl});
    }
    auto replies = client_->pipeline(ctx, cmds);
    if (!replies) return fail_wrap(replies.error(), "user_access_cache redisCache Set Pipelined failed");
    // A pipeline that went through can still hold an error reply for a single command, for
    // instance when a relation key has another type.
    for (const auto& r : *replies) {
      if (r.is_error()) return fail_wrap(fail(r.str).error(), "user_access_cache redisCache Set command failed");
    }
    return {};
  }

 private:
  std::shared_ptr<::tools::redis::Client> client_;
  int max_retries_;
};

}  // namespace

Status EraseByRelationsKey(const ::tools::platform::Ctx& ctx, ::tools::redis::Client& client,
                           const std::string& relation_key, int max_retries, int* attempts) {
  for (int i = 1; i <= max_retries; ++i) {
    if (attempts) *attempts = i;
    Status result;
    // The round's outcome travels through result while the lambda reports success, so s speaks for
    // with_conn itself and the TxFailed type is still there to test below.
    Status s = client.with_conn(ctx, [&](::tools::redis::Conn& c) -> Status {
      result = attempt(ctx, c, relation_key);
      return {};
    });
    if (!s) return fail_wrap(s.error(), "user_access_cache redisCache eraseByRelationsKey Watch failed");
    if (result) return {};
    if (result.error().is<TxFailed>()) continue;
    return fail_wrap(result.error(), "user_access_cache redisCache eraseByRelationsKey Watch failed");
  }
  // Reached when each attempt lost its race, or when max_retries is below 1 and no attempt was
  // made.
  return fail("could not erase cache");
}

std::shared_ptr<Interface> NewRedisCache(std::shared_ptr<::tools::redis::Client> client, int max_retries) {
  return std::make_shared<redisCache>(std::move(client), max_retries);
}

}  // namespace manager::internal::cache::user_access_cache
