#pragma once
// A user (table app_users, read and written through view_alive_user: reads see live users only).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/backend/internal/models/base_model.hpp"
#include "manager/backend/internal/models/visit_json.hpp"

namespace manager::internal::models {

// Table "group".
struct Group {
  BaseModel Base;
  std::string Name;                      // name
  std::string Comment;                   // comment
  std::optional<std::uint64_t> OwnerId;  // owner_id
  std::string Search;                    // hidden
  bool operator==(const Group&) const = default;
  template <class V>
  void columns(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("name", Name);
    v("comment", Comment);
    v("owner_id", OwnerId);
    v("search", Search);
  }
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("name", Name);
    v("comment", Comment);
    v("owner_id", OwnerId);
  }
};

struct Users {
  BaseModel Base;
  std::string AuthMethod;               // auth_method
  std::string Username;                 // username
  std::string FirstName;                // first_name
  std::string MiddleName;               // middle_name
  std::string LastName;                 // last_name
  std::optional<std::string> Email;     // email (null in the column for a user without one)
  std::string Comment;                  // comment
  std::string ImagePath;                // image_path
  std::optional<std::uint64_t> RoleId;  // role_id
  std::string Token;                    // hidden
  std::string PasswordHash;             // hidden
  std::string Search;                   // hidden
  bool SuperUser = false;               // super_user
  std::vector<Group> Groups;            // groups (through group_users)
  bool IsDeleted = false;               // is_deleted

  // Sets Token to a name-based UUID (version 5, SHA-1) in the installation's token namespace, named by the
  // decimal nanosecond-of-second of UpdateDate followed directly by the decimal user id.
  void GenerateAccessToken(const std::array<std::uint8_t, 16>& token_namespace);

  // The e-mail to store: an empty one becomes null.
  std::optional<std::string> email_for_db() const;

  // The columns of view_alive_user (reads see live users only; writes pass through to app_users).
  static constexpr const char* kTable = "view_alive_user";
  template <class V>
  void columns(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("username", Username);
    v("first_name", FirstName);
    v("middle_name", MiddleName);
    v("last_name", LastName);
    v("email", EmailColumn{Email});
    v("comment", Comment);
    v("image_path", ImagePath);
    v("role_id", RoleId);
    v("token", Token);
    v("password_hash", PasswordHash);
    v("super_user", SuperUser);
    v("search", Search);
    v("auth_method", AuthMethod);
    v("is_deleted", IsDeleted);
  }

 private:
  // An empty e-mail is stored as null, and null reads back as none.
  struct EmailColumn {
    std::optional<std::string>& ref;
    ::tools::db::Value to_db() const { return ref && !ref->empty() ? ::tools::db::Value(*ref) : ::tools::db::Value(); }
    Status from_db(const ::tools::db::Value& v) {
      if (v.is_null()) {
        ref.reset();
        return {};
      }
      ref = KV_TRY(v.as_text());
      return {};
    }
  };

 public:
  // JSON members.
  template <class V>
  void visit(V& v) {
    v("id", Base.Id);
    v("create_date", Base.CreateDate);
    v("update_date", Base.UpdateDate);
    v("auth_method", AuthMethod);
    v("username", Username);
    v("first_name", FirstName);
    v("middle_name", MiddleName);
    v("last_name", LastName);
    v("email", Email);
    v("comment", Comment);
    v("image_path", ImagePath);
    v("role_id", RoleId);
    v("super_user", SuperUser);
    v("groups", Groups);
    v("is_deleted", IsDeleted);
  }
};

}  // namespace manager::internal::models
