#include "manager/backend/internal/services/datasource-service/datasource_service.hpp"

#include "common/backend/tools/di/not_nil.hpp"
#include "manager/backend/internal/services/datasource-service/base64.hpp"

namespace manager::internal::services::datasource_service {

namespace {

class datasourceService final : public Interface {
 public:
  datasourceService(std::shared_ptr<repository::datasource_repo::Repository> repo,
                    std::shared_ptr<tools::encryption::Service> cipher)
      : repo_(::tools::di::NotNil(std::move(repo))), cipher_(::tools::di::NotNil(std::move(cipher))) {}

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

 private:
  std::shared_ptr<repository::datasource_repo::Repository> repo_;
  std::shared_ptr<tools::encryption::Service> cipher_;
};

}  // namespace

std::shared_ptr<Interface> NewService(std::shared_ptr<repository::datasource_repo::Repository> repo,
                                      std::shared_ptr<tools::encryption::Service> cipher) {
  return std::make_shared<datasourceService>(std::move(repo), std::move(cipher));
}

}  // namespace manager::internal::services::datasource_service
