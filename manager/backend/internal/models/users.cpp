#include "manager/backend/internal/models/users.hpp"

#include <uuid/uuid.h>

#include <string>

#include "manager/backend/internal/models/json_helpers.hpp"

namespace manager::internal::models {

using json_helpers::read;

void Users::GenerateAccessToken(const std::array<std::uint8_t, 16>& token_namespace) {
  std::string name = std::to_string(Base.UpdateDate.nanosecond()) + std::to_string(Base.Id);
  uuid_t ns;
  std::copy(token_namespace.begin(), token_namespace.end(), ns);
  uuid_t out;
  uuid_generate_sha1(out, ns, name.data(), name.size());
  char text[37];
  uuid_unparse_lower(out, text);
  Token = text;
}

std::optional<std::string> Users::email_for_db() const {
  if (!Email || Email->empty()) return std::nullopt;
  return Email;
}

void to_json(nlohmann::ordered_json& j, const Group& g) {
  j = nlohmann::ordered_json::object();
  put_base(j, g.Base);
  j["name"] = g.Name;
  j["comment"] = g.Comment;
  json_helpers::put_opt(j, "owner_id", g.OwnerId);
}

void from_json(const nlohmann::json& j, Group& g) {
  get_base(j, g.Base);
  read(j, "name", g.Name);
  read(j, "comment", g.Comment);
  read(j, "owner_id", g.OwnerId);
}

void to_json(nlohmann::ordered_json& j, const Users& u) {
  j = nlohmann::ordered_json::object();
  put_base(j, u.Base);
  j["auth_method"] = u.AuthMethod;
  j["username"] = u.Username;
  j["first_name"] = u.FirstName;
  j["middle_name"] = u.MiddleName;
  j["last_name"] = u.LastName;
  json_helpers::put_opt(j, "email", u.Email);
  j["comment"] = u.Comment;
  j["image_path"] = u.ImagePath;
  json_helpers::put_opt(j, "role_id", u.RoleId);
  j["super_user"] = u.SuperUser;
  auto groups = nlohmann::ordered_json::array();
  for (const auto& g : u.Groups) groups.push_back(g);
  j["groups"] = std::move(groups);
  j["is_deleted"] = u.IsDeleted;
}

void from_json(const nlohmann::json& j, Users& u) {
  get_base(j, u.Base);
  read(j, "auth_method", u.AuthMethod);
  read(j, "username", u.Username);
  read(j, "first_name", u.FirstName);
  read(j, "middle_name", u.MiddleName);
  read(j, "last_name", u.LastName);
  read(j, "email", u.Email);
  read(j, "comment", u.Comment);
  read(j, "image_path", u.ImagePath);
  read(j, "role_id", u.RoleId);
  read(j, "super_user", u.SuperUser);
  read(j, "groups", u.Groups);
  read(j, "is_deleted", u.IsDeleted);
}

}  // namespace manager::internal::models
