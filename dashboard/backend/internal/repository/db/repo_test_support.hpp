/*
 * Gives repository tests a real Postgres database, raw SQL access to it and checks on service
 * errors. RepoDb migrates over one connection, then builds the extractor and injector on the same
 * pool that exec, scalar and text use, so tests can seed and inspect what repositories read and
 * write. The expect helpers take a label that is printed when a check fails.
 */
#pragma once
// A fresh metadata database migrated to the build's version, with the extractor and injector the
// repositories take, for the repository tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/backend/db-connector/tx/injector.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/user-context/user_context.hpp"
#include "dashboard/backend/internal/migrations/migrations.hpp"

namespace dashboard::internal::repository::db::testing {

class RepoDb {
 public:
  RepoDb() : uc(::tools::user_context::UserContext::New(::tools::testing::test_ctx())) {
    auto conn = pg.connect();
    auto runner = migrations::new_runner(*conn, "1.7.0.5");
    // Throws because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (!runner || !(*runner)->migrate(uc)) throw std::runtime_error("dashboard migrations failed");
    pool = pg.pool();
    ext = ::db_connector::tx::NewDBExtractor(pool);
    inj = ::db_connector::tx::NewDBInjector(pool);
  }

  void exec(const std::string& sql) {
    // A failed ASSERT leaves only exec; the calling test runs on unless it checks for fatal
    // failures itself.
    auto st = pool->exec_script(uc, sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().what();
  }
  std::int64_t scalar(const std::string& sql) {
    auto rs = pool->query(uc, sql);
    if (!rs || rs->rows.empty()) {
      ADD_FAILURE() << sql << ": " << (rs ? "no rows" : rs.error().what());
      return -1;
    }
    // NULL and values that do not read as an integer give -1 without failing the test, unlike a
    // failed statement or an empty result.
    return rs->rows.front()[0].is_null() ? -1 : rs->rows.front()[0].as_int64().value_or(-1);
  }
  std::string text(const std::string& sql) {
    auto rs = pool->query(uc, sql);
    if (!rs || rs->rows.empty()) return "<none>";
    return rs->rows.front()[0].to_text();
  }

  ::tools::testing::PgDatabase pg;
  // Members are destroyed in reverse order, so pg, declared first, outlives the pool and what is
  // built on it.
  std::shared_ptr<::tools::db::Pool> pool;
  std::shared_ptr<::db_connector::tx::Extractor> ext;
  std::shared_ptr<::db_connector::tx::Injector> inj;
  ::tools::user_context::UserContext uc;
};

// The service error in the chain (nullptr when none).
inline const ::tools::server_errors::ServiceError* service_error(const ::tools::platform::Error& e) {
  return ::tools::server_errors::find_service_error(e);
}

// The not-found answer: type, 404, empty title and message.
inline void expect_not_found(const ::tools::platform::Error& e, const std::string& what) {
  const auto* se = service_error(e);
  ASSERT_NE(se, nullptr) << what << ": " << e.what();
  EXPECT_EQ(se->Type, ::tools::server_errors::kNotFound) << what;
  EXPECT_EQ(se->HttpCode, 404) << what;
  EXPECT_EQ(se->Title, "") << what;
  EXPECT_EQ(se->Message, "") << what;
}

// The validation error "already exists" on name.
inline void expect_name_exists(const ::tools::platform::Error& e, const std::string& what) {
  const auto* se = service_error(e);
  ASSERT_NE(se, nullptr) << what << ": " << e.what();
  EXPECT_EQ(se->HttpCode, 400) << what;
  EXPECT_EQ(se->Message, "already exists") << what;
  EXPECT_EQ(se->Errors["name"]["key"], "exists") << what;
}

}  // namespace dashboard::internal::repository::db::testing
