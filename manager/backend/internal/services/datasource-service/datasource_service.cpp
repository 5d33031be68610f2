#include "manager/backend/internal/services/datasource-service/datasource_service.hpp"

#include <chrono>
#include <set>

#include <map>

#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/internal/services/datasource-service/base64.hpp"

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/services/ms-manager-service/ms_manager_service.hpp"

namespace manager::internal::services::datasource_service {

Datasource FromModel(const models::Datasource& ds) {
  Datasource d;
  d.ID = ds.Base.Id;
  d.CreateDate = ds.Base.CreateDate;
  d.UpdateDate = ds.Base.UpdateDate;
  d.Name = ds.Name;
  d.Comment = ds.Comment;
  d.PluginName = ds.PluginName;
  d.OwnerID = ds.OwnerId;
  d.Owner = ds.Owner;
  return d;
}

namespace {

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

class datasourceService final : public Interface {
 public:
  datasourceService(std::shared_ptr<repository::datasource_repo::Repository> repo,
                    std::shared_ptr<tools::encryption::Service> cipher,
                    std::shared_ptr<ms_manager_service::Interface> plugins)
      : repo_(::tools::di::NotNil(std::move(repo))),
        cipher_(::tools::di::NotNil(std::move(cipher))),
        plugins_(std::move(plugins)) {}

  Result<DatasourceFields> DecryptFields(const DatasourceFields& fields) override {
    if (!fields) return DatasourceFields{};
    std::vector<app_models::DatasourceField> out;
    for (const auto& f : *fields) {
      auto v = DecryptFieldValue(f);
      if (!v)
        return std::unexpected(
            v.error().wrap("datasource_service datasourceService DecryptFields DecryptFieldValue failed"));
      auto c = f;
      c.Value = std::move(*v);
      out.push_back(std::move(c));
    }
    return DatasourceFields(std::move(out));
  }

  Result<DatasourceFields> EncryptFields(const DatasourceFields& fields) override {
    if (!fields) return DatasourceFields{};
    std::vector<app_models::DatasourceField> out;
    for (const auto& f : *fields) {
      auto v = EncryptFieldValue(f);
      if (!v)
        return std::unexpected(
            v.error().wrap("datasource_service datasourceService EncryptFields EncryptFieldValue failed"));
      auto c = f;
      c.Value = std::move(*v);
      out.push_back(std::move(c));
    }
    return DatasourceFields(std::move(out));
  }

  Status LoadEncryptedFields(const Ctx& ctx, Datasource& ds) override {
    if (ds.EncryptedFields) return {};
    auto rows = repo_->GetFields(ctx, ds.ID);
    if (!rows)
      return std::unexpected(
          rows.error().wrap("datasource_service datasourceService LoadEncryptedFields GetFields failed"));
    std::vector<app_models::DatasourceField> out;
    for (const auto& r : *rows) out.push_back({r.ID, r.Name, r.EncryptedValue, false});
    ds.EncryptedFields = std::move(out);
    return {};
  }

  Status GetDecryptedFields(const Ctx& ctx, Datasource& ds) override {
    if (ds.DecryptedFields) return {};
    if (auto st = LoadEncryptedFields(ctx, ds); !st) {
      return std::unexpected(
          st.error().wrap("datasource_service datasourceService GetDecryptedFields LoadEncryptedFields failed"));
    }
    auto plain = DecryptFields(ds.EncryptedFields);
    if (!plain)
      return std::unexpected(
          plain.error().wrap("datasource_service datasourceService GetDecryptedFields DecryptFields failed"));
    ds.DecryptedFields = std::move(*plain);
    return {};
  }

  Result<ConnectionParams> GetConnectionParams(const Ctx& ctx, const Datasource& ds) override {
    namespace se = ::tools::server_errors;
    if (!ds.DecryptedFields) {
      return ::tools::platform::fail_with(se::InternalServerError(
          "", ::tools::platform::Error("expected to have not nil decrypted fields for datasource")));
    }
    static const std::map<std::string, std::string> kDialects{{"mssql-source", "mssql"},
                                                              {"mysql-source", "mysql"},
                                                              {"vertica-source", "vertica"},
                                                              {"postgres-source", "postgres"},
                                                              {"clickhouse-source", "clickhouse"}};
    auto it = kDialects.find(ds.PluginName);
    if (it == kDialects.end() || !plugins_) {
      return ::tools::platform::fail_with(
          se::InternalServerError("", ::tools::platform::Error("source type not supported")));
    }
    auto point = plugins_->Get(ds.PluginName);
    if (!point)
      return std::unexpected(point.error().wrap("datasource_service datasourceService GetConnectionParams Get failed"));
    ConnectionParams out;
    out.SourceType = it->second;
    std::vector<::service::FieldValue> values;
    for (const auto& f : *ds.DecryptedFields) {
      values.push_back({f.Name, trim(f.Value), {}});
      if (f.Name == "database") out.Database = trim(f.Value);
    }
    auto dsn = (*point)->GetDSN(ctx, std::move(values));
    if (!dsn)
      return std::unexpected(
          dsn.error().wrap("datasource_service datasourceService GetConnectionParams GetDSN failed"));
    out.DSN = std::move(*dsn);
    return out;
  }

  Result<std::string> DecryptFieldValue(const app_models::DatasourceField& field) override {
    auto bytes = base64_decode(field.Value);
    if (!bytes)
      return std::unexpected(
          bytes.error().wrap("datasource_service datasourceService DecryptFieldValue DecodeString failed"));
    auto plain = cipher_->Decrypt(*bytes);
    if (!plain)
      return std::unexpected(
          plain.error().wrap("datasource_service datasourceService DecryptFieldValue Decrypt failed"));
    return plain;
  }

  Result<std::string> EncryptFieldValue(const app_models::DatasourceField& field) override {
    auto sealed = cipher_->Encrypt(field.Value);
    if (!sealed)
      return std::unexpected(
          sealed.error().wrap("datasource_service datasourceService EncryptFieldValue Encrypt failed"));
    return base64_encode(*sealed);
  }

  Status GetFieldsSecurityByName(const Ctx& ctx, const std::string& plugin_name,
                                 std::vector<app_models::DatasourceField>& fields) override {
    if (!plugins_) {
      return ::tools::platform::fail(
          ::tools::platform::Error("no plug-in manager")
              .wrap("datasource_service datasourceService GetFieldsSecurityByName Get failed"));
    }
    auto point = plugins_->Get(plugin_name);
    if (!point)
      return std::unexpected(
          point.error().wrap("datasource_service datasourceService GetFieldsSecurityByName Get failed"));
    auto info = (*point)->Info(ctx);
    if (!info)
      return std::unexpected(
          info.error().wrap("datasource_service datasourceService GetFieldsSecurityByName Info failed"));
    std::set<std::string> secret;
    for (const auto& f : info->ConnectFields) {
      if (f.KeepSecure) secret.insert(f.Name);
    }
    for (auto& f : fields) {
      if (secret.contains(f.Name)) f.KeepSecure = true;
    }
    return {};
  }

  Status GetDecryptedFieldsSecurely(const Ctx& ctx, Datasource& ds) override {
    if (auto st = LoadEncryptedFields(ctx, ds); !st) {
      return std::unexpected(st.error().wrap(
          "datasource_service datasourceService GetDecryptedFieldsSecurely LoadEncryptedFields failed"));
    }
    if (auto st = GetFieldsSecurityByName(ctx, ds.PluginName, *ds.EncryptedFields); !st) {
      return std::unexpected(st.error().wrap(
          "datasource_service datasourceService GetDecryptedFieldsSecurely GetFieldsSecurityByName failed"));
    }
    std::vector<app_models::DatasourceField> out;
    out.reserve(ds.EncryptedFields->size());
    for (const auto& f : *ds.EncryptedFields) {
      if (f.KeepSecure) {
        out.push_back({f.ID, f.Name, "", true});
        continue;
      }
      auto plain = DecryptFieldValue(f);
      if (!plain)
        return std::unexpected(plain.error().wrap(
            "datasource_service datasourceService GetDecryptedFieldsSecurely DecryptFieldValue failed"));
      out.push_back({f.ID, f.Name, std::move(*plain), false});
    }
    ds.DecryptedFields = std::move(out);
    return {};
  }

 private:
  std::shared_ptr<repository::datasource_repo::Repository> repo_;
  std::shared_ptr<tools::encryption::Service> cipher_;
  std::shared_ptr<ms_manager_service::Interface> plugins_;
};

}  // namespace

std::shared_ptr<Interface> NewService(std::shared_ptr<repository::datasource_repo::Repository> repo,
                                      std::shared_ptr<tools::encryption::Service> cipher,
                                      std::shared_ptr<ms_manager_service::Interface> plugins) {
  return std::make_shared<datasourceService>(std::move(repo), std::move(cipher), std::move(plugins));
}

}  // namespace manager::internal::services::datasource_service
