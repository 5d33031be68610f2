/*
 * Manages data sources and their connection fields: creates, edits, deletes and lists them, tests
 * a connection and reads the table list of the remote database. Rights are settled before a stored
 * record is loaded or changed, and writes that touch several tables share one transaction. Field
 * values are plain text in DecryptedFields and are encrypted before they are stored; KeepSecure
 * marks the secret ones. In an edit or a connection test an empty secret means "use the stored
 * one", and then the non-secret fields have to equal the stored ones. Errors from connecting to
 * the remote database pass through RedactCredentials before they are logged or answered.
 */
#include "manager/backend/internal/use-cases/datasource-use-case/datasource_use_case.hpp"

#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "common/backend/cache-connector/cache_connector.hpp"
#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"

namespace manager::internal::use_cases::datasource_use_case {

namespace se = ::tools::server_errors;
namespace ars = services::access_rights_service;
using ::tools::platform::Ctx;
using ::tools::platform::Error;

// Masks in two passes: first the exact values in secrets, then two patterns that also catch a
// password missing from the list or written in a different form.
std::string RedactCredentials(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty string is found at every position, so without this skip the loop would keep
    // inserting asterisks and never end.
    if (s.empty()) continue;
    // The search resumes after the three asterisks just written. A secret of "*" would otherwise
    // match its own mask again and again.
    for (std::size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3))
      text.replace(pos, s.size(), "***");
  }
  static const std::regex kUrl(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^:/@\s]*):[^@\s]*@)");
  // Quoted values are tried first, so a separator inside quotes is masked too: PWD='a;b';x=1
  // becomes PWD=***;x=1. An unquoted value ends at a semicolon or white space.
  static const std::regex kPair(R"(((?:PWD|pwd|Pwd|[Pp]assword|PASSWORD)\s*=\s*)('[^']*'|"[^"]*"|[^;\s]*))");
  text = std::regex_replace(text, kUrl, "$1:***@");
  text = std::regex_replace(text, kPair, "$1***");
  return text;
}

namespace {

constexpr std::int64_t kMaskCreate = services::role_model_service::kFullDatasources;
constexpr std::int64_t kMaskAny =
    services::role_model_service::kViewDatasources | services::role_model_service::kFullDatasources;
const ar::Entity& kEntity = ar::kEntityDatasource;

Error wrap(const Error& e, const char* op, const char* step) {
  return e.wrap(fmt::format("datasource_use_case useCase {} {} failed", op, step));
}
std::unexpected<Error> fail(const Error& e, const char* op, const char* step) {
  return std::unexpected(wrap(e, op, step));
}

Error role_error() { return se::Forbidden("not enough role rights").error(); }
Error access_error() { return se::Forbidden("not enough access rights").error(); }

// The message describes the whole error, while field and key fill the entry for the single field,
// as in "bad plugin name" with plugin_name and "not exists".
Error name_error(const char* message, const char* field, const char* key) {
  auto e = se::ValidationError({{field, se::ValidationErrorField{field, key, ""}}});
  e.Message = message;
  return e.error();
}

// A stored secret may travel only to the place it was stored for.
Error secret_required_error() {
  // Answered when a request relies on a stored secret but its other fields differ from the stored
  // ones. Sending the secret again resolves it.
  auto e = se::ValidationError({{"fields", se::ValidationErrorField{"fields", "required", "secret"}}});
  e.Message = "secret fields must be sent again when other connection fields change";
  return e.error();
}

// name -> value of the fields not marked secret.
std::map<std::string, std::string> non_secret(const std::vector<app_models::DatasourceField>& fields) {
  // Keyed by name, so two lists compare equal whatever their order or ids. When a name repeats,
  // the last value wins.
  std::map<std::string, std::string> out;
  for (const auto& f : fields) {
    if (!f.KeepSecure) out[f.Name] = f.Value;
  }
  return out;
}

// Relies on KeepSecure being set already, so the fields have to be marked before this call. Empty
// values are left out because there is nothing to mask.
std::vector<std::string> secret_values(const std::vector<app_models::DatasourceField>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    if (f.KeepSecure && !f.Value.empty()) out.push_back(f.Value);
  }
  return out;
}

// Holds no state besides its dependencies; what a request needs is read anew in each call.
class useCase final : public Interface {
 public:
  explicit useCase(Deps d) : d_(std::move(d)) {
    ::tools::di::NotNil(d_.injector);
    ::tools::di::NotNil(d_.access);
    ::tools::di::NotNil(d_.role_model);
    ::tools::di::NotNil(d_.rights_repo);
    ::tools::di::NotNil(d_.datasource_service);
    ::tools::di::NotNil(d_.importer);
    ::tools::di::NotNil(d_.repo);
    ::tools::di::NotNil(d_.plugins_repo);
    ::tools::di::NotNil(d_.plugins);
    // A missing error logger becomes a no-op, so the methods can call d_.error without testing it.
    if (!d_.error) d_.error = [](const std::string&) {};
  }

  // Tests the sent fields, filling empty secrets from the stored record. A connection that fails
  // is the answer false; an error means that the test could not be prepared or was refused.
  Result<bool> CheckConnection(const UserContext& uc, app_models::Datasource ds) override {
    constexpr const char* op = "CheckConnection";
    if (auto st = check_access(uc, ds.ID, ar::kAccessRead, "checkAccessRead"); !st)
      return fail(st.error(), op, "checkAccessRead");
    auto stored = d_.repo->GetByID(uc, ds.ID);
    if (!stored) return fail(stored.error(), op, "GetByID");
    auto fields = ds.DecryptedFields.value_or(std::vector<app_models::DatasourceField>{});
    // Marks the fields by the stored plug-in's rules, not by a plug-in named in the request. The
    // loop below depends on these marks.
    if (auto st = d_.datasource_service->GetFieldsSecurityByName(uc, stored->PluginName, fields); !st) {
      return fail(st.error(), op, "GetFieldsSecurityByName");
    }
    bool reused = false;
    for (auto& f : fields) {
      if (!f.KeepSecure || !f.Value.empty()) continue;
      auto row = d_.repo->GetFieldByID(uc, ds.ID, f.ID);
      if (!row) return fail(row.error(), op, "GetFieldByID");
      // DecryptFieldValue takes a whole field, so the encrypted text is passed in as its value,
      // flagged secret.
      app_models::DatasourceField sealed{row->ID, row->Name, row->EncryptedValue, true};
      auto plain = d_.datasource_service->DecryptFieldValue(sealed);
      if (!plain) return fail(plain.error(), op, "DecryptFieldValue");
      f = {row->ID, row->Name, std::move(*plain), true};
      reused = true;
    }
    // Once a stored secret is in use, the target must be the stored one. With host=a stored,
    // sending host=b and an empty password is refused, since the stored password would otherwise
    // go to b. If all secrets were typed in, other fields may differ freely.
    if (reused) {
      auto kept = stored_plain_fields(uc, *stored, op);
      if (!kept) return std::unexpected(kept.error());
      if (non_secret(fields) != non_secret(*kept)) return std::unexpected(secret_required_error());
    }
    if (auto st = d_.importer->CheckConnection(uc, stored->PluginName, fields); !st) {
      // The caller learns only that it failed; the reason goes to the log, with the secrets
      // masked, including those just decrypted.
      d_.error(fmt::format("datasource {} check connection failed: {}", ds.ID,
                           RedactCredentials(st.error().what(), secret_values(fields))));
      return false;
    }
    return true;
  }

  // Name and plug-in are checked and the fields encrypted before the transaction opens, so a
  // failure in any of these leaves nothing written.
  Result<app_models::Datasource> Create(const UserContext& uc, app_models::Datasource ds,
                                        const RequestCreate& req) override {
    constexpr const char* op = "Create";
    if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskCreate)) return std::unexpected(role_error());
    auto exists = d_.repo->AlreadyExists(uc, 0, ds.Name);
    if (!exists) return fail(exists.error(), op, "AlreadyExists");
    if (*exists) return std::unexpected(name_error("already exists", "name", "exists"));
    auto plugin = d_.plugins_repo->GetByPath(uc, ds.PluginName);
    if (!plugin) return fail(plugin.error(), op, "GetByPath");
    // A lookup that succeeds but finds no plug-in is a mistake in the request, hence a validation
    // error on plugin_name and not a wrapped failure.
    if (!*plugin) return std::unexpected(name_error("bad plugin name", "plugin_name", "not exists"));
    auto sealed = d_.datasource_service->EncryptFields(ds.DecryptedFields);
    if (!sealed) return fail(sealed.error(), op, "EncryptFields");
    const auto* info = uc.CurrentUserInfo();
    const std::uint64_t caller = info && info->user_id ? *info->user_id : 0;
    // The record comes first because the field and rights rows need its id. Sharing one
    // transaction keeps a source from being stored without its fields, rights or owner.
    Status s = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      models::Datasource row;
      row.Name = ds.Name;
      row.Comment = ds.Comment;
      row.PluginName = ds.PluginName;
      row.OwnerId = ds.OwnerID;
      auto id = d_.repo->Create(tx, row);
      if (!id) return fail(id.error(), op, "Create");
      // Written through the reference capture, so the returned ds carries the new id as well.
      ds.ID = *id;
      std::vector<models::DatasourceField> rows;
      for (const auto& f : sealed->value_or(std::vector<app_models::DatasourceField>{})) {
        rows.push_back({0, ds.ID, f.Name, f.Value});
      }
      if (!rows.empty()) {
        if (auto st = d_.repo->CreateFields(tx, ds.ID, rows); !st) return fail(st.error(), op, "CreateFields");
      }
      if (auto st = d_.rights_repo->CreateUsers(tx, kEntity, ds.ID, req.Users); !st)
        return fail(st.error(), op, "CreateUsers");
      if (auto st = d_.rights_repo->CreateGroups(tx, kEntity, ds.ID, req.Groups); !st)
        return fail(st.error(), op, "CreateGroups");
      if (auto st = d_.rights_repo->CreateOwner(tx, kEntity, ds.ID, caller); !st)
        return fail(st.error(), op, "CreateOwner");
      return {};
    });
    if (!s) return std::unexpected(s.error());
    ds.EncryptedFields = std::move(*sealed);
    return ds;
  }

  Result<models::Datasource> Delete(const UserContext& uc, std::uint64_t id) override {
    constexpr const char* op = "Delete";
    if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskAny)) return std::unexpected(role_error());
    auto has = d_.access->HasAccessRights(uc, {.EntityType = kEntity, .EntityId = id, .Right = ar::kAccessFull});
    if (!has) return fail(has.error(), op, "HasAccessRights");
    if (!has->allowed) return std::unexpected(access_error());
    // Read before the removal, because the deleted record is the answer.
    auto stored = d_.repo->GetByID(uc, id);
    if (!stored) return fail(stored.error(), op, "GetByID");
    if (auto st = remove(uc, *stored, op); !st) return std::unexpected(st.error());
    return *stored;
  }

  // Rights are all or nothing, removal is not: one id without full access refuses the whole
  // request, but after that each source is removed on its own.
  Result<std::vector<models::Datasource>> DeleteMulti(const UserContext& uc,
                                                      const std::vector<std::uint64_t>& ids) override {
    constexpr const char* op = "DeleteMulti";
    if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskAny)) return std::unexpected(role_error());
    auto all = d_.access->HasAllAccessRights(uc, {.Entity = kEntity, .EntityIds = ids, .Right = ar::kAccessFull});
    if (!all) return fail(all.error(), op, "HasAllAccessRights");
    if (!all->allowed) return std::unexpected(access_error());
    auto rows = d_.repo->GetByIDs(uc, ids);
    if (!rows) return fail(rows.error(), op, "GetByIDs");
    std::vector<models::Datasource> deleted;
    for (const auto& r : *rows) {
      // Each source has its own transaction, so one failure is logged and skipped and does not
      // undo the others. The caller finds out by comparing the answer with the ids sent.
      if (auto st = remove(uc, r, op); !st) {
        d_.error(fmt::format("datasource {} not deleted: {}", r.Base.Id, st.error().what()));
        continue;
      }
      deleted.push_back(r);
    }
    return deleted;
  }

  Result<ResponseGet> Get(const UserContext& uc, std::uint64_t id) override {
    constexpr const char* op = "Get";
    auto has = d_.access->HasAccessRights(uc, {.EntityType = kEntity, .EntityId = id, .Right = ar::kAccessRead});
    if (!has) return fail(has.error(), op, "HasAccessRights");
    if (!has->allowed) return std::unexpected(access_error());
    ResponseGet out;
    auto ds = d_.repo->GetByIDWitnOwner(uc, id);
    if (!ds) return fail(ds.error(), op, "GetByIDWitnOwner");
    out.Datasource = std::move(*ds);
    // The rights check reports the caller's level along with the yes or no, so no second query is
    // needed.
    out.AccessRight = has->level;
    auto users = d_.rights_repo->GetUsers(uc, kEntity, id, true);
    if (!users) return fail(users.error(), op, "GetUsers");
    out.UsersRights = std::move(*users);
    auto groups = d_.rights_repo->GetGroups(uc, kEntity, id, true);
    if (!groups) return fail(groups.error(), op, "GetGroups");
    out.GroupsRights = std::move(*groups);
    return out;
  }

  Result<std::vector<app_models::DatasourceField>> GetExposedConnectFieldsDecrypted(const UserContext& uc,
                                                                                    std::uint64_t id) override {
    constexpr const char* op = "GetExposedConnectFieldsDecrypted";
    if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskAny)) return std::unexpected(role_error());
    // Edit right is demanded here although the call only reads, because the answer contains
    // connection values.
    auto has = d_.access->HasAccessRights(uc, {.EntityType = kEntity, .EntityId = id, .Right = ar::kAccessEdit});
    if (!has) return fail(has.error(), op, "HasAccessRights");
    if (!has->allowed) return std::unexpected(access_error());
    auto stored = d_.repo->GetByID(uc, id);
    if (!stored) return fail(stored.error(), op, "GetByID");
    auto ds = services::datasource_service::FromModel(*stored);
    if (auto st = d_.datasource_service->GetDecryptedFieldsSecurely(uc, ds); !st)
      return fail(st.error(), op, "GetDecryptedFieldsSecurely");
    // Dereferenced without a test: this counts on a successful decryption having filled
    // DecryptedFields.
    return std::move(*ds.DecryptedFields);
  }

  Result<std::pair<std::vector<::cache_connector::common::Table>, std::int64_t>> ListRemoteTables(
      const UserContext& uc, std::uint64_t id, const ListRemoteTablesParams& params) override {
    constexpr const char* op = "ListRemoteTables";
    if (auto st = check_access(uc, id, ar::kAccessRead, "checkAccessRead"); !st)
      return fail(st.error(), op, "checkAccessRead");
    auto stored = d_.repo->GetByID(uc, id);
    if (!stored) return fail(stored.error(), op, "GetByID");
    auto ds = services::datasource_service::FromModel(*stored);
    // Decrypts before load_tables, which dereferences DecryptedFields and builds the connection
    // from this object.
    if (auto st = d_.datasource_service->GetDecryptedFields(uc, ds); !st)
      return fail(st.error(), op, "GetDecryptedFields");
    auto tables = load_tables(uc, ds, params);
    if (!tables) return fail(tables.error(), op, "loadTablesByDatasourceFields");
    return tables;
  }

  // Works in two steps: the repository pages over the sources the caller may read, then the levels
  // for just that page are fetched in one call and joined to the rows.
  Result<std::pair<std::vector<ResponseListView>, std::int64_t>> ListView(const UserContext& uc,
                                                                          const RequestListView& req) override {
    constexpr const char* op = "ListView";
    const auto* info = uc.CurrentUserInfo();
    if (!info || !info->user_id) return std::unexpected(se::Forbidden("").error());
    auto q = d_.access->QueryAccessRights(uc, {.Entity = kEntity, .Right = ar::kAccessRead, .IdColumn = "id"});
    repository::datasource_repo::ListViewParams p;
    // Filtering by rights inside the query, not afterwards, keeps offset, limit and total
    // consistent with what the caller may see.
    p.SubQuery = q.query;
    p.Offset = req.Offset;
    p.Limit = req.Limit;
    p.OrderBy = req.OrderBy;
    p.OrderDirection = req.OrderDirection;
    p.Name = req.Name;
    if (req.Sql) p.IncludePlugins = d_.plugins->ListSql();
    auto page = d_.repo->ListView(uc, p);
    if (!page) return fail(page.error(), op, "ListView");
    std::vector<std::uint64_t> ids;
    for (const auto& r : page->Rows) ids.push_back(r.Record.Base.Id);
    std::vector<ResponseListView> out;
    out.reserve(page->Rows.size());
    // An empty page skips the rights lookup and still reports the total, for example when the
    // offset lies beyond the last row.
    if (!ids.empty()) {
      auto levels = d_.access->GetAccessRightsMap(uc, {.Entity = kEntity, .EntityIds = ids});
      if (!levels) return fail(levels.error(), op, "GetAccessRightsMap");
      for (auto& r : page->Rows) {
        auto it = levels->find(r.Record.Base.Id);
        // The level was looked up before the row is moved from. A row missing from the map is
        // listed with level 0.
        out.push_back({std::move(r), it == levels->end() ? 0 : it->second});
      }
    }
    return std::make_pair(std::move(out), page->Total);
  }

  // Changes name, comment and the sent fields; with full access it also replaces the rights lists.
  // Checks and encryption are done before the transaction starts.
  Result<models::Datasource> Update(const UserContext& uc, app_models::Datasource ds,
                                    const RequestUpdate& req) override {
    constexpr const char* op = "Update";
    auto level = check_access(uc, ds.ID, ar::kAccessEdit, "checkAccessUpdate");
    if (!level) return fail(level.error(), op, "checkAccessUpdate");
    auto stored = d_.repo->GetByID(uc, ds.ID);
    if (!stored) return fail(stored.error(), op, "GetByID");
    auto exists = d_.repo->AlreadyExists(uc, ds.ID, ds.Name);
    if (!exists) return fail(exists.error(), op, "AlreadyExists");
    if (*exists) return std::unexpected(name_error("already exists", "name", "exists"));
    auto fields = ds.DecryptedFields.value_or(std::vector<app_models::DatasourceField>{});
    // Has to run before the guard and the row loop, since both decide by KeepSecure whether an
    // empty value means "keep the stored one".
    if (auto st = d_.datasource_service->GetFieldsSecurityByName(uc, stored->PluginName, fields); !st) {
      return fail(st.error(), op, "GetFieldsSecurityByName");
    }
    if (auto st = guard_kept_secrets(uc, *stored, fields, op); !st) return std::unexpected(st.error());
    auto sealed = d_.datasource_service->EncryptFields(fields);
    if (!sealed) return fail(sealed.error(), op, "EncryptFields");
    std::vector<models::DatasourceField> rows;
    // Rows pair with their encrypted values by index, so the whole list is encrypted, skipped
    // fields included. For host, an empty password and port, sealed has three entries and rows
    // takes 0 and 2.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Writing this row would replace the stored secret with an empty one. The condition must
      // stay the same as in guard_kept_secrets, or the guard would judge a different result from
      // the one saved.
      if (fields[i].KeepSecure && fields[i].Value.empty()) continue;
      rows.push_back({fields[i].ID, ds.ID, fields[i].Name, (**sealed)[i].Value});
    }
    // Starts from the stored record, so the plug-in name and owner stay as they are whatever the
    // request holds.
    models::Datasource record = *stored;
    record.Name = ds.Name;
    record.Comment = ds.Comment;
    Status s = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      if (auto st = d_.repo->UpdateAll(tx, record); !st) return fail(st.error(), op, "UpdateAll");
      if (!rows.empty()) {
        if (auto st = d_.repo->SaveFields(tx, rows); !st) return fail(st.error(), op, "SaveFields");
      }
      // With edit right only, the sent lists are ignored without an error. With full access they
      // replace the old ones, and empty lists remove those rights; the owner's row is not touched
      // here.
      if (*level == ar::kAccessFull) {
        if (auto st = d_.rights_repo->DeleteUsers(tx, kEntity, ds.ID); !st) return fail(st.error(), op, "DeleteUsers");
        if (auto st = d_.rights_repo->DeleteGroups(tx, kEntity, ds.ID); !st)
          return fail(st.error(), op, "DeleteGroups");
        if (auto st = d_.rights_repo->CreateUsers(tx, kEntity, ds.ID, req.Users); !st)
          return fail(st.error(), op, "CreateUsers");
        if (auto st = d_.rights_repo->CreateGroups(tx, kEntity, ds.ID, req.Groups); !st)
          return fail(st.error(), op, "CreateGroups");
      }
      return {};
    });
    if (!s) return fail(s.error(), op, "Transaction");
    return record;
  }

 private:
  // Role mask 3 and the entity level; answers the caller's level.
  Result<ar::AccessRight> check_access(const UserContext& uc, std::uint64_t id, ar::AccessRight right,
                                       const char* name) {
    // The role is tested first, so a caller without it is refused before the rights of the single
    // source are queried.
    if (!d_.role_model->HasRoleAccess(uc.CurrentUserInfo(), kMaskAny)) return std::unexpected(role_error());
    auto has = d_.access->HasAccessRights(uc, {.EntityType = kEntity, .EntityId = id, .Right = right});
    if (!has) return fail(has.error(), name, "HasAccessRights");
    if (!has->allowed) return std::unexpected(access_error());
    return has->level;
  }

  // The stored fields decrypted (secret ones too) and marked by the plug-in.
  Result<std::vector<app_models::DatasourceField>> stored_plain_fields(const UserContext& uc,
                                                                       const models::Datasource& stored,
                                                                       const char* op) {
    auto ds = services::datasource_service::FromModel(stored);
    if (auto st = d_.datasource_service->GetDecryptedFields(uc, ds); !st)
      return fail(st.error(), op, "GetDecryptedFields");
    auto fields = std::move(*ds.DecryptedFields);
    // Marks are set after decryption, since callers use them to separate secret from non-secret
    // values.
    if (auto st = d_.datasource_service->GetFieldsSecurityByName(uc, stored.PluginName, fields); !st) {
      return fail(st.error(), op, "GetFieldsSecurityByName");
    }
    return fields;
  }

  // An edit that keeps a stored secret must leave every other field as stored.
  Status guard_kept_secrets(const UserContext& uc, const models::Datasource& stored,
                            const std::vector<app_models::DatasourceField>& sent, const char* op) {
    // Builds the field set as it would look after the save and compares its non-secret part with
    // the stored one. With host=a and a password stored, sending host=b and an empty password is
    // refused; sending host=b with a new password passes.
    auto before = stored_plain_fields(uc, stored, op);
    if (!before) return std::unexpected(before.error());
    std::map<std::uint64_t, app_models::DatasourceField> after;
    // Starting from the stored fields means that a field left out of the request counts as
    // unchanged.
    for (const auto& f : *before) after[f.ID] = f;
    std::set<std::uint64_t> replaced;
    std::uint64_t fresh = 0;
    for (const auto& f : sent) {
      if (f.KeepSecure && f.Value.empty()) continue;
      if (f.ID != 0 && after.contains(f.ID)) {
        after[f.ID] = f;
        replaced.insert(f.ID);
      } else if (f.ID == 0) {
        // New rows have no id yet, so they take keys counted down from the largest 64-bit value.
        // They sort after the stored rows, and in non_secret a new field beats a stored one of the
        // same name.
        after[~fresh++] = f;  // a new row
      }                       // an id of another source's field is written nowhere
    }
    bool keeps_secret = false;
    for (const auto& f : *before) {
      // One stored secret that was not sent again is enough to require unchanged fields, even if
      // others were replaced.
      if (f.KeepSecure && !replaced.contains(f.ID)) keeps_secret = true;
    }
    if (!keeps_secret) return {};
    std::vector<app_models::DatasourceField> result;
    for (const auto& [_, f] : after) result.push_back(f);
    if (non_secret(result) != non_secret(*before)) return std::unexpected(secret_required_error());
    return {};
  }

  // Expects ds with DecryptedFields filled. Failures to create the engine or to list the tables
  // are turned into a bad gateway answer; a failure to build the connection parameters is passed
  // on as it is.
  Result<std::pair<std::vector<::cache_connector::common::Table>, std::int64_t>> load_tables(
      const ::tools::platform::Ctx& ctx, const app_models::Datasource& ds, const ListRemoteTablesParams& params) {
    constexpr const char* op = "loadTablesByDatasourceFields";
    auto cp = d_.datasource_service->GetConnectionParams(ctx, ds);
    if (!cp) return fail(cp.error(), op, "GetConnectionParams");
    // A copy, because ds is const and marking changes the fields; the marks tell secret_values
    // what to mask.
    auto marked = *ds.DecryptedFields;
    (void)d_.datasource_service->GetFieldsSecurityByName(ctx, ds.PluginName, marked);
    auto secrets = secret_values(marked);
    // The source database failing (down, unreachable, refusing the login) is no fault of the manager's:
    // 502 with the source's own error, its secrets masked.
    auto unreachable = [&](const Error& e) {
      return se::BadGateway("data source can't be reached", "Data source can't be reached",
                            Error(RedactCredentials(e.what(), secrets)))
          .error();
    };
    auto engine = ::cache_connector::CreateEngine(cp->SourceType, cp->DSN, d_.engine_log);
    if (!engine) return fail(unreachable(engine.error()), op, "CreateEngine");
    // Declared after engine and so destroyed before it: Disconnect runs while the engine still
    // exists, on the error return as well as on success.
    struct Disconnect {
      ::cache_connector::EngineHandlersInterface* e;
      ~Disconnect() { e->Disconnect(); }
    } guard{engine->get()};
    auto tables = (*engine)->TableList(ctx, {.Offset = params.Offset, .Limit = params.Limit});
    if (!tables) return fail(unreachable(tables.error()), op, "TableList");
    return tables;
  }

  // The rights rows and the row, in one transaction.
  Status remove(const UserContext& uc, const models::Datasource& ds, const char* op) {
    // Rights and owner rows are deleted before the record they refer to. The first failing step
    // ends the sequence, and its error is handed to the transaction.
    return d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
      const auto id = ds.Base.Id;
      if (auto st = d_.rights_repo->DeleteUsers(tx, kEntity, id); !st) return fail(st.error(), op, "DeleteUsers");
      if (auto st = d_.rights_repo->DeleteGroups(tx, kEntity, id); !st) return fail(st.error(), op, "DeleteGroups");
      if (auto st = d_.rights_repo->DeleteOwner(tx, kEntity, id); !st) return fail(st.error(), op, "DeleteOwner");
      if (auto st = d_.repo->Delete(tx, ds); !st) return fail(st.error(), op, "Delete");
      return {};
    });
  }

  Deps d_;
};

}  // namespace

// The class is local to this source, so callers get it only through the interface. The constructor
// checks the required dependencies right here, before any request is served.
std::shared_ptr<Interface> NewUseCase(Deps deps) { return std::make_shared<useCase>(std::move(deps)); }

}  // namespace manager::internal::use_cases::datasource_use_case
