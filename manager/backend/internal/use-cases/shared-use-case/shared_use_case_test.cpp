/*
 * Runs the share-link operations against a real, freshly migrated database in one long scenario. A
 * manual clock moves time, so remaining periods can be compared exactly, and an injector that can
 * refuse after the work is done shows what a rollback leaves behind. The use case and the test
 * share the clock, the injector and the link service, so changing them in the test takes effect in
 * the next call.
 */
#include "manager/backend/internal/use-cases/shared-use-case/shared_use_case.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/ctx.hpp"
#include "manager/backend/config/config.hpp"
#include "manager/backend/config/version.hpp"
#include "manager/backend/internal/migrations/fresh.hpp"

namespace manager::internal::use_cases::shared_use_case {
namespace {

namespace mm = ::manager::internal::migrations;
namespace db = ::db_connector::tx;
namespace se = ::tools::server_errors;
using namespace std::chrono;

// The real transaction, made to fail after its work when asked: everything it did is rolled back.
class FailingInjector final : public db::Injector {
 public:
  explicit FailingInjector(std::shared_ptr<db::Injector> real) : real_(std::move(real)) {}
  Status Transaction(const Ctx& ctx, const db::TxFunc& f) override {
    return real_->Transaction(ctx, [&](const Ctx& tc) -> Status {
      // The work runs first and its own error wins; only then is the refusal raised, so there are
      // real writes to roll back.
      KV_CHECK(f(tc));
      if (fail) return ::tools::platform::fail("commit refused");
      return {};
    });
  }
  Ctx WithTX(const Ctx& ctx, db::DB tx) const override { return real_->WithTX(ctx, std::move(tx)); }
  Ctx WithoutTx(const Ctx& ctx) const override { return real_->WithoutTx(ctx); }
  // Public so that the scenario can switch it on and off between calls.
  bool fail = false;

 private:
  std::shared_ptr<db::Injector> real_;
};

class SharedUseCase : public ::testing::Test {
 protected:
  // The order matters: the migration creates app_users, and the inserted user's id is needed for
  // the key and the snapshot.
  void SetUp() override {
    conn_ = pg_.connect();
    auto migrated = mm::migrate_fresh(*conn_);
    ASSERT_TRUE(migrated) << migrated.error().what();
    owner_ = static_cast<std::uint64_t>(
        *conn_->query_row(::tools::testing::test_ctx(), "INSERT INTO app_users (username) VALUES ('ann') RETURNING id")
             ->get<std::int64_t>("id"));
    injector_ = std::make_shared<FailingInjector>(db::NewDBInjector(pg_.pool()));
    links_ = ::manager::internal::services::shared_auth_service::NewService("0123456789abcdef0123456789abcdef", clock_);
    uc_ = NewUseCase(injector_,
                     ::manager::internal::tools::jwt_service::NewJWTService("0123456789abcdef0123456789abcdef"),
                     ::manager::internal::repository::shared_repo::NewRepo(db::NewDBExtractor(pg_.pool())), links_);
    snapshot_.user_id = owner_;
  }
  // Space 1 and source 10; the scenario also uses source 11 as a key that has no link.
  LinkKey key() const { return {"dashboard", owner_, 1, 10}; }
  static const se::ServiceError* service_error(const ::tools::platform::Error& e) { return se::find_service_error(e); }

  ::tools::testing::PgDatabase pg_;
  std::unique_ptr<::tools::db::postgres::PgConn> conn_;
  std::uint64_t owner_ = 0;
  // Stands still until advanced, so slow database work cannot shift the expected seconds.
  std::shared_ptr<::tools::platform::ManualClock> clock_ =
      std::make_shared<::tools::platform::ManualClock>(system_clock::now());
  std::shared_ptr<FailingInjector> injector_;
  std::shared_ptr<::manager::internal::services::shared_auth_service::Service> links_;
  std::shared_ptr<Interface> uc_;
  UserAccessInfo snapshot_;
  Ctx ctx_;
};

// Each step works on the link the previous one left behind, so the steps cannot be reordered.
TEST_F(SharedUseCase, EditRestartsTheLimitRenewalDoesNotAndFailuresChangeNothing) {
  LinkRequest limited{"timeLimit", std::nullopt, "hours", 2, {}};
  auto created = uc_->Create(ctx_, key(), limited, snapshot_);
  ASSERT_TRUE(created) << created.error().what();
  // Two hours of 3600 seconds.
  EXPECT_EQ(links_->GetRemainTime(*created), 7200);

  clock_->advance(hours(1));
  auto renewed = uc_->UpdateUrl(ctx_, key(), LinkRequest{"unlimited", std::nullopt, "", 0, {}}, snapshot_);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->Hash, created->Hash);
  EXPECT_EQ(renewed->Type.Value, "timeLimit");  // the request's type is checked, not applied
  // One of the two hours has passed: 7200 - 3600 = 3600. A renewal that restarted the limit would
  // give 7200.
  EXPECT_EQ(links_->GetRemainTime(*renewed), 3600);
  // The old address must stop working as soon as the new one is stored.
  EXPECT_FALSE(uc_->GetByHash(ctx_, created->Hash));

  auto edited = uc_->Edit(ctx_, key(), limited, snapshot_);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->Hash, renewed->Hash);
  // The full 7200 again, although an hour has passed since creation.
  EXPECT_EQ(links_->GetRemainTime(*edited), 7200);

  // A failed transaction: answered 400 with the operation's message, the stored link unchanged.
  injector_->fail = true;
  auto failed = uc_->Edit(ctx_, key(), LinkRequest{"password", std::string("pw"), "", 0, {}}, snapshot_);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(service_error(failed.error()));
  EXPECT_EQ(service_error(failed.error())->Message, "shared_use_case useCase Edit Transaction failed");
  auto renew_failed = uc_->UpdateUrl(ctx_, key(), limited, snapshot_);
  ASSERT_FALSE(renew_failed);
  EXPECT_EQ(service_error(renew_failed.error())->Message, "shared_use_case useCase UpdateUrl Transaction failed");
  // Source 11 has no link yet, so Create passes both duplicate checks and gets as far as the
  // refused transaction.
  auto create_failed = uc_->Create(ctx_, LinkKey{"dashboard", owner_, 1, 11}, limited, snapshot_);
  ASSERT_FALSE(create_failed);
  EXPECT_EQ(service_error(create_failed.error())->Message, "shared_use_case useCase Create Transaction failed");
  // Must be off again before the later Edit, which has to commit.
  injector_->fail = false;
  auto stored = uc_->Get(ctx_, key());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Type.Value, "timeLimit");
  EXPECT_EQ(stored->Hash, edited->Hash);
  // The refused edit had set a password hash; none may have reached the stored link.
  EXPECT_TRUE(stored->PasswordHash.empty());
  // The insertion was rolled back too, so the key is still unknown.
  EXPECT_EQ(service_error(uc_->Get(ctx_, LinkKey{"dashboard", owner_, 1, 11}).error())->HttpCode, 404);

  // Expired: gone for visitors, still read by the module; an edit starts a new period.
  clock_->advance(hours(3));
  EXPECT_EQ(service_error(uc_->GetByHash(ctx_, stored->Hash).error())->HttpCode, 404);
  // Three hours into a two-hour limit the remaining time is 0, not negative.
  EXPECT_EQ(links_->GetRemainTime(*uc_->Get(ctx_, key())), 0);
  ASSERT_TRUE(uc_->Edit(ctx_, key(), limited, snapshot_));
  // The address from before the expiry opens again, because Edit kept the hash.
  EXPECT_TRUE(uc_->GetByHash(ctx_, stored->Hash));

  // Out-of-range limits and bad units are refused as the request's fault.
  for (const auto& bad :
       {LinkRequest{"timeLimit", std::nullopt, "days", 1ull << 40, {}},
        LinkRequest{"timeLimit", std::nullopt, "Days", 1, {}}, LinkRequest{"Unlimited", std::nullopt, "", 0, {}}}) {
    // All three fail in serialize, before any transaction: 2^40 days is out of range, while "Days"
    // and "Unlimited" are wrong only in their capital letter.
    auto r = uc_->Edit(ctx_, key(), bad, snapshot_);
    ASSERT_FALSE(r);
    EXPECT_EQ(service_error(r.error())->Message, "shared_use_case useCase Edit serialize failed") << r.error().what();
  }
}

}  // namespace
}  // namespace manager::internal::use_cases::shared_use_case
