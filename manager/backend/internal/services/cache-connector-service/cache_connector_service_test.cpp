#include "manager/backend/internal/services/cache-connector-service/cache_connector_service.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/db-connector/tx/injector.hpp"

namespace manager::internal::services::cache_connector_service {
namespace {

TEST(GetEngine, SharedEngineSurvivesACallersDisconnect) {
  ::tools::testing::TempDir dir;
  auto created = ::cache_connector::CreateEngine("sqlite", (dir.path() / "cache.db").string(), nullptr);
  ASSERT_TRUE(created) << created.error().what();
  std::shared_ptr<EngineHandlersInterface> shared(std::move(*created));
  ::tools::testing::PgDatabase pg;
  auto conn = pg.connect();
  ASSERT_TRUE(
      conn->exec_script(::tools::testing::test_ctx(),
                        "CREATE TABLE datasource (id bigserial PRIMARY KEY, create_date timestamptz,"
                        " update_date timestamptz, name text, comment text, plugin_name text, owner_id bigint);"
                        "CREATE TABLE datasource_field (id bigserial PRIMARY KEY, datasource_id bigint, name text,"
                        " value text);"));
  auto repo = repository::datasource_repo::NewDatasourceRepo(::db_connector::tx::NewDBExtractor(pg.pool()));
  auto cipher = *tools::encryption::NewGCMEncryptionService(std::vector<std::uint8_t>(24, 1));
  auto svc = NewService(shared, repo, datasource_service::NewService(repo, cipher));

  models::Dataset local;
  local.DatasetType = "local";
  local.DatasourceId = 7;  // a local dataset reads the cache store even with a data source
  models::Dataset joined;
  joined.DatasetType = "joined";  // no data source: the cache store too
  for (const auto& d : {local, joined}) {
    auto e = svc->GetEngine({}, d);
    ASSERT_TRUE(e) << e.error().what();
    ASSERT_TRUE((*e)->CreateCollection(::tools::testing::test_ctx(), "collection_" + d.DatasetType, {}));
    (*e)->Disconnect();
    // the shared engine still works
    auto n = shared->CollectionCount(::tools::testing::test_ctx(), "collection_" + d.DatasetType);
    ASSERT_TRUE(n) << n.error().what();
    EXPECT_EQ(*n, 0);
  }

  models::Dataset direct;
  direct.DatasetType = "direct";
  direct.DatasourceId = 999;
  auto e = svc->GetEngine({}, direct);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().what().rfind("dataset_service service getEngine GetByID failed", 0), 0u) << e.error().what();
}

}  // namespace
}  // namespace manager::internal::services::cache_connector_service
