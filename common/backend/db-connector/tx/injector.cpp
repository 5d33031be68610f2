#include "common/backend/db-connector/tx/injector.hpp"

#include "common/backend/db-connector/connect.hpp"

#include <chrono>
#include <exception>

#include "common/backend/tools/di/not_nil.hpp"

namespace db_connector::tx {

namespace {

// The bound of a transaction's begin, commit and rollback.
constexpr std::chrono::seconds kTransactionControlTimeout{30};

Ctx with_tx(const Ctx& ctx, DB tx) {
  return ctx.with_value(std::make_shared<ContextTxKey>(ContextTxKey{std::move(tx)}));
}

class injector final : public Injector {
 public:
  explicit injector(std::shared_ptr<::tools::db::Pool> base) : base_(::tools::di::NotNil(std::move(base))) {}

  Status Transaction(const Ctx& ctx, const TxFunc& f) override {
    if (DB outer = TxFromContext(ctx); !outer.empty()) return f(ctx);

    // Begin, commit and rollback do not follow ctx's cancellation (a request that ends after its work
    // still commits it); each is bounded by kTransactionControlTimeout from its own start instead. A begin
    // failure rides on the handle and surfaces at the first statement or at the commit.
    auto control = [&ctx] { return ctx.without_cancel().with_timeout(kTransactionControlTimeout); };
    std::shared_ptr<TxState> tx = TxState::begin(control(), base_);
    Status r;
    try {
      r = f(with_tx(ctx, DB::from_tx(tx)));
    } catch (...) {
      (void)tx->rollback(control());
      throw;
    }
    if (!r) {
      (void)tx->rollback(control());
      return std::unexpected(r.error().wrap("db injector Transaction f failed"));
    }
    if (Status c = tx->commit(control()); !c) {
      (void)tx->rollback(control());
      return std::unexpected(c.error().wrap("db injector Transaction Commit failed"));
    }
    for (auto& fn : tx->take_after_commit()) fn();
    return {};
  }

  Ctx WithTX(const Ctx& ctx, DB tx) const override { return with_tx(ctx, std::move(tx)); }
  Ctx WithoutTx(const Ctx& ctx) const override { return with_tx(ctx, DB()); }

 private:
  std::shared_ptr<::tools::db::Pool> base_;
};

class extractor final : public Extractor {
 public:
  explicit extractor(std::shared_ptr<::tools::db::Pool> base)
      : base_(DB::from_pool(::tools::di::NotNil(std::move(base)))) {}

  DB ExtractDB(const Ctx& ctx) const override {
    if (DB tx = TxFromContext(ctx); !tx.empty()) return tx;
    return base_;
  }

 private:
  DB base_;
};

class detachedExtractor final : public Extractor {
 public:
  DB ExtractDB(const Ctx& ctx) const override { return TxFromContext(ctx); }
};

}  // namespace

std::shared_ptr<Extractor> NewDetachedExtractor() { return std::make_shared<detachedExtractor>(); }

DB TxFromContext(const Ctx& ctx) {
  const ContextTxKey* v = ctx.value<ContextTxKey>();
  return v ? v->tx : DB();
}

void AfterCommit(const Ctx& ctx, std::function<void()> fn) {
  DB tx = TxFromContext(ctx);
  if (!tx.is_transaction()) {
    fn();
    return;
  }
  // A transaction that has already ended never commits again: fn is dropped with it.
  if (!tx.tx()->finished()) tx.tx()->after_commit(std::move(fn));
}

std::shared_ptr<Injector> NewDBInjector(const std::shared_ptr<db_connector::DB>& base) {
  return NewDBInjector(::tools::di::NotNil(base)->pool());
}

std::shared_ptr<Extractor> NewDBExtractor(const std::shared_ptr<db_connector::DB>& base) {
  return NewDBExtractor(::tools::di::NotNil(base)->pool());
}

std::shared_ptr<Injector> NewDBInjector(std::shared_ptr<::tools::db::Pool> base) {
  return std::make_shared<injector>(std::move(base));
}

std::shared_ptr<Extractor> NewDBExtractor(std::shared_ptr<::tools::db::Pool> base) {
  return std::make_shared<extractor>(std::move(base));
}

}  // namespace db_connector::tx
