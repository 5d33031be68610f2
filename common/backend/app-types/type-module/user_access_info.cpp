/*
 * Turns an access snapshot into JSON and database text and back, and answers role tests on it. The
 * same templates serve nlohmann's sorted and ordered JSON types, and the database form goes
 * through the JSON text in both directions. Decoding merges: a key that is absent leaves its field
 * as it was, while null clears an optional field. The decoding helpers throw nlohmann type errors,
 * which unmarshal_json turns into a failed Status; callers of from_json get the exception itself.
 */
#include "common/backend/app-types/type-module/user_access_info.hpp"

#include <cstdint>
#include <type_traits>

namespace app_types::type_module {

namespace {

// An absent list becomes null and an empty one [], so the difference survives a round trip.
template <class J, class T>
J list_or_null(const std::optional<std::vector<T>>& v) {
  if (!v) return J(nullptr);
  J a = J::array();
  for (const auto& x : *v) a.push_back(x);
  return a;
}

// A JSON number as T, refusing what does not fit (nlohmann would wrap -1 to 2^64-1).
template <class T, class J>
T number_as(const J& j) {
  if constexpr (std::is_unsigned_v<T>) {
    // A non-negative value may be stored as signed, as when the JSON was built from a C++ int, so
    // its sign is tested and not just its stored kind.
    if (!j.is_number_unsigned() && !(j.is_number_integer() && j.template get<int64_t>() >= 0))
      throw J::type_error::create(302, "cannot unmarshal " + j.dump() + " into an unsigned 64-bit number", &j);
  } else {
    // The parser stores 9223372036854775808 as unsigned; it is one above INT64_MAX and would turn
    // negative if converted, so it is refused, as is 1.5.
    if (!j.is_number_integer() || (j.is_number_unsigned() && j.template get<uint64_t>() > INT64_MAX))
      throw J::type_error::create(302, "cannot unmarshal " + j.dump() + " into a 64-bit number", &j);
  }
  return j.template get<T>();
}

template <class J, class T>
void read_list(const J& j, const char* key, std::optional<std::vector<T>>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  if (!it->is_array())
    throw J::type_error::create(302, std::string("cannot unmarshal ") + it->type_name() + " into a list", &*it);
  std::vector<T> v;
  for (const auto& x : *it) v.push_back(number_as<T>(x));
  out = std::move(v);
}

template <class J>
void to_json_impl(J& j, const UserAccessInfo& u) {
  j = J::object();
  j["has_access_codes"] = list_or_null<J>(u.has_access_codes);
  j["user_id"] = u.user_id ? J(*u.user_id) : J(nullptr);
  j["groups_id"] = list_or_null<J>(u.groups_id);
  j["is_super_user"] = u.is_super_user;
}

template <class J>
void from_json_impl(const J& j, UserAccessInfo& u) {
  if (j.is_null()) return;
  if (!j.is_object()) throw J::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  read_list(j, "has_access_codes", u.has_access_codes);
  read_list(j, "groups_id", u.groups_id);
  if (auto it = j.find("user_id"); it != j.end()) {
    if (it->is_null()) u.user_id.reset();
    else u.user_id = number_as<uint64_t>(*it);
  }
  if (auto it = j.find("is_super_user"); it != j.end() && !it->is_null()) u.is_super_user = it->template get<bool>();
}

}  // namespace

void to_json(nlohmann::json& j, const UserAccessInfo& u) { to_json_impl(j, u); }
void from_json(const nlohmann::json& j, UserAccessInfo& u) { from_json_impl(j, u); }
void to_json(nlohmann::ordered_json& j, const UserAccessInfo& u) { to_json_impl(j, u); }
void from_json(const nlohmann::ordered_json& j, UserAccessInfo& u) { from_json_impl(j, u); }

std::string UserAccessInfo::marshal_json() const {
  nlohmann::ordered_json j;
  to_json(j, *this);
  return j.dump();
}

tools::platform::Status UserAccessInfo::unmarshal_json(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text.begin(), text.end());
    // Decoding works on a copy: a bad user_id throws after the lists were read, yet *this keeps
    // its old values.
    UserAccessInfo u = *this;
    from_json(j, u);
    *this = std::move(u);
  } catch (const nlohmann::json::exception& e) {
    return tools::platform::fail(e.what());
  }
  return {};
}

tools::db::Value UserAccessInfo::to_db() const { return tools::db::Value(marshal_json()); }

tools::platform::Status UserAccessInfo::from_db(const tools::db::Value& v) {
  const std::string* s = v.get_if<std::string>();
  if (!s) {
    if (auto* b = v.get_if<tools::db::Bytes>()) s = &b->data;
  }
  if (!s) return tools::platform::fail("failed to unmarshal UserAccessInfo");
  return unmarshal_json(*s);
}

bool HasRoleAccess(const UserAccessInfo* info, std::int64_t mask) {
  if (!info) return false;
  if (info->is_super_user) return true;
  if (!info->has_access_codes || info->has_access_codes->empty()) return false;
  // Codes 1 and 4 give held 5: mask 4 passes and mask 2 fails. One shared bit is enough, and mask
  // 0 fails for anyone but a super user.
  std::int64_t held = 0;
  for (auto c : *info->has_access_codes) held |= c;
  return (held & mask) != 0;
}

}  // namespace app_types::type_module
