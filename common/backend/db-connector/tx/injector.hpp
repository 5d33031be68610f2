#pragma once
// The transaction of a use case, carried by the call's context.
//
//   Status s = injector->Transaction(ctx, [&](const Ctx& tx_ctx) -> Status {
//     KV_CHECK(users_repo->Create(tx_ctx, user));      // repositories take ExtractDB(tx_ctx)
//     KV_CHECK(rights_repo->Create(tx_ctx, rights));   // same transaction
//     return {};
//   });
//
// A Transaction inside a Transaction joins the outer one: only the outermost call commits or rolls
// back, so a failure returned up to it undoes every table written below it. Extractor gives repositories
// the transaction the context carries, or the base handle.

#include <functional>
#include <memory>

#include "common/backend/tools/db/pool.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/db-connector/tx/db_handle.hpp"

namespace db_connector {
class DB;
}

namespace db_connector::tx {

using ::tools::platform::Ctx;

// The context value under which the open transaction travels; an empty handle means "no transaction"
// (it hides one an enclosing context carries).
struct ContextTxKey {
  DB tx;
};

using TxFunc = std::function<Status(const Ctx&)>;

class Injector {
 public:
  virtual ~Injector() = default;
  // Runs f inside a transaction: the context's own when it carries one, else a new one that is
  // committed when f succeeds and rolled back when f fails or throws.
  virtual Status Transaction(const Ctx& ctx, const TxFunc& f) = 0;
  // A child context that carries tx.
  virtual Ctx WithTX(const Ctx& ctx, DB tx) const = 0;
  // A child context that carries no transaction even when ctx does (work that outlives the transaction).
  virtual Ctx WithoutTx(const Ctx& ctx) const = 0;
};

class Extractor {
 public:
  virtual ~Extractor() = default;
  // The transaction ctx carries when it carries a non-empty one, else the base handle. The handle is not
  // bound to the context's cancellation.
  virtual DB ExtractDB(const Ctx& ctx) const = 0;
};

// Both stop with "is nil!" when the base handle is missing. The metadata database comes from the
// connector (db_connector::OpenDB); the pool forms serve tests that build a pool of their own.
std::shared_ptr<Injector> NewDBInjector(const std::shared_ptr<db_connector::DB>& base);
std::shared_ptr<Extractor> NewDBExtractor(const std::shared_ptr<db_connector::DB>& base);
std::shared_ptr<Injector> NewDBInjector(std::shared_ptr<::tools::db::Pool> base);
std::shared_ptr<Extractor> NewDBExtractor(std::shared_ptr<::tools::db::Pool> base);

// An extractor without a base handle, for components used only with explicit handles (schema migrations
// hand their own transaction): ExtractDB answers the context's transaction, else an empty handle on which
// every statement fails.
std::shared_ptr<Extractor> NewDetachedExtractor();

// The transaction a context carries (an empty handle when none).
DB TxFromContext(const Ctx& ctx);

// Runs fn once the transaction ctx carries has committed (after the outermost Transaction's commit, on
// its thread), or at once when ctx carries none. A rollback, a failed commit or a transaction that has
// already ended drops fn unrun. For
// in-memory state that must follow what the database holds (a scheduler's queue, a cache):
//
//   KV_CHECK(repo->Delete(ctx, id));
//   db::AfterCommit(ctx, [this, id] { forget(id); });
void AfterCommit(const Ctx& ctx, std::function<void()> fn);

}  // namespace db_connector::tx
