/*
 * Starts loads of dataset rows into fresh cache tables and takes the preparations back when a
 * start fails. StartLoadData and StartReload both read the dataset, drop the pending table left by
 * an earlier load and go on in launch, which makes the token, creates the table, gathers the
 * connection fields and calls the plug-in. They differ in who writes the new pending name: launch
 * saves it for the first, StartLoading has already written it for the second. The service keeps no
 * state of its own between calls; what must last goes to the dataset repository, the cache and
 * Redis.
 */
#include "manager/backend/internal/services/importer-service/importer_service.hpp"

#include <uuid/uuid.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::services::importer_service {

// Bound of undoing the steps of a load that did not start.
constexpr std::chrono::seconds kUndoTimeout{30};

using ::tools::platform::fail;
using ::tools::platform::fail_wrap;
namespace dt = rpc_server::plugin_api::data_types;

// The name depends on the system clock alone: 1.5 seconds after the epoch gives
// "collection_1500000000".
std::string NewCollectionName() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format("collection_{}", ns);
}

std::string NewToken() {
  uuid_t u;
  uuid_generate_random(u);
  // A UUID's text is 36 characters, and uuid_unparse_lower adds the terminating zero, hence 37.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

namespace {

bool has_handler(const ::service::MsTransportInfoResponse& info, int64_t h) {
  for (auto x : info.Handlers) {
    if (x == h) return true;
  }
  return false;
}

class importerService final : public Interface {
 public:
  // The collaborators are checked once here, so the methods use them without a null test.
  importerService(Deps d, Settings s) : d_(std::move(d)), s_(std::move(s)) {
    ::tools::di::NotNil(d_.cache);
    ::tools::di::NotNil(d_.redis);
    ::tools::di::NotNil(d_.datasets);
    ::tools::di::NotNil(d_.datasources);
    ::tools::di::NotNil(d_.plugins);
    ::tools::di::NotNil(d_.datasource_service);
    ::tools::di::NotNil(d_.browsers);
    // Calling an empty std::function throws, so a missing log callback becomes one that does
    // nothing.
    if (!s_.debug) s_.debug = [](const std::string&) {};
    if (!s_.error) s_.error = [](const std::string&) {};
  }

  // Success means either that the plug-in accepted the connection or that it does not list handler
  // 0; in the second case no connection is tried. Get may have to start the plug-in's process
  // first, so a start failure comes back as an error of the check.
  Status CheckConnection(const Ctx& ctx, const std::string& plugin,
                         const std::vector<app_models::DatasourceField>& fields) override {
    auto point = d_.plugins->Get(plugin);
    if (!point) return fail_wrap(point.error(), "importer_service importerService CheckConnection Get failed");
    auto info = (*point)->Info(ctx);
    if (!info) return fail_wrap(info.error(), "importer_service importerService CheckConnection Info failed");
    if (!has_handler(*info, 0)) return {};
    if (auto st = (*point)->CheckConnection(ctx, d_.plugins->ConvertConnect(fields)); !st) {
      return fail_wrap(st.error(), "importer_service importerService CheckConnection CheckConnection failed");
    }
    return {};
  }

  // Drops the pending table unless it is also the dataset's current one. With
  // PendingCollectionName "collection_7" and CollectionName "collection_5", "collection_7" is
  // dropped; with "collection_5" in both, nothing is, because that table holds the rows in use. No
  // local record or an empty pending name counts as success. The stored record is not changed
  // here, so callers put a new name in it themselves.
  Status DropCachedPendingCollection(const Ctx& ctx, const std::optional<models::DatasetLocal>& local) override {
    if (!local) return {};
    if (!local->PendingCollectionName.empty() && local->PendingCollectionName != local->CollectionName) {
      if (auto st = d_.cache->Drop(ctx, local->PendingCollectionName); !st) {
        return fail_wrap(st.error(), "importer_service importerService DropCachedPendingCollection Drop failed");
      }
    }
    return {};
  }

  // No plug-in, token or pending name takes part: the new table becomes the dataset's current
  // collection directly.
  Status MakeEmptyCollection(const Ctx& ctx, std::uint64_t id) override {
    auto ds = read(ctx, id, "importer_service importerService MakeEmptyCollection First failed");
    if (!ds) return std::unexpected(ds.error());
    const std::string name = NewCollectionName();
    // A failed creation is also recorded on the dataset as its error state. The result of that
    // write is ignored, so the caller gets the creation error, the cause.
    if (auto st = d_.cache->CreateCollection(ctx, name, ds->GetColumnListInfoType()); !st) {
      (void)d_.datasets->UpdateState(ctx, id, models::DatasetState::Error, st.error().what());
      return fail_wrap(st.error(), "importer_service importerService MakeEmptyCollection CreateCollection failed");
    }
    s_.debug(fmt::format("Successfully created collection \"{}\" in local data storage for dataset {}", name, id));
    if (auto st = d_.datasets->UpdateState(ctx, id, models::DatasetState::Loaded, ""); !st) {
      return fail_wrap(st.error(), "importer_service importerService MakeEmptyCollection Update failed");
    }
    ds->Local->CollectionName = name;
    if (auto st = d_.datasets->SaveLocal(ctx, *ds->Local); !st) {
      return fail_wrap(st.error(), "importer_service importerService MakeEmptyCollection UpdateDatasetLocal failed");
    }
    return {};
  }

  Status StartLoadData(const Ctx& ctx, std::uint64_t id, LoadDataType type) override {
    auto ds = read(ctx, id, "importer_service importerService StartLoadData First failed");
    if (!ds) return std::unexpected(ds.error());
    // read returns only datasets that have a local record, so this dereference needs no test.
    auto& local = *ds->Local;
    // The state as it was read, kept for the message to the browsers at the end of launch.
    const int state_at_start = static_cast<int>(ds->State);
    // This must come before the new name is assigned: afterwards the old name would be lost from
    // the record and its table could no longer be found through it.
    if (auto st = DropCachedPendingCollection(ctx, local); !st) {
      return fail_wrap(st.error(), "importer_service importerService StartLoadData DropCachedPendingCollection failed");
    }
    local.PendingCollectionName = NewCollectionName();
    return launch(ctx, &*ds, type, state_at_start, true);
  }

  Result<bool> StartReload(const Ctx& ctx, std::uint64_t id, LoadDataType type) override {
    auto ds = read(ctx, id, "importer_service importerService StartReload First failed");
    if (!ds) return std::unexpected(ds.error());
    const std::string pending = NewCollectionName();
    // StartLoading gives back the pending name it replaced, or no value when the reload may not
    // start. No table or token exists yet at this point, so returning false leaves nothing to
    // undo.
    auto previous = d_.datasets->StartLoading(ctx, id, pending);
    if (!previous)
      return fail_wrap(previous.error(), "importer_service importerService StartReload StartLoading failed");
    if (!*previous) return false;
    // The table of the load before (failed or unfinished): no load fills it any more.
    auto local = *ds->Local;
    // The name comes from StartLoading and not from ds, which was read before that write and may
    // hold an older one. The copy keeps CollectionName, so the guard against dropping the current
    // table still works.
    local.PendingCollectionName = **previous;
    if (auto st = DropCachedPendingCollection(ctx, local); !st) {
      return fail_wrap(st.error(), "importer_service importerService StartReload DropCachedPendingCollection failed");
    }
    // StartLoading has stored this name already; it is set here because launch reads it from ds,
    // and launch is told not to save the record again.
    ds->Local->PendingCollectionName = pending;
    if (auto st = launch(ctx, &*ds, type, static_cast<int>(models::DatasetState::Loading), false); !st) {
      return std::unexpected(st.error());
    }
    return true;
  }

 private:
  // The rest of a start, the pending table named in ds: the table made, the load recorded under a token, the
  // local record saved (save_local) and the plug-in asked to load.
  Status launch(const Ctx& ctx, models::Dataset* ds, LoadDataType type, int state_at_start, bool save_local) {
    const std::uint64_t id = ds->Base.Id;
    auto& local = *ds->Local;
    const auto columns = ds->GetColumnListInfoType();
    // The token is made before the table, so a failure here returns directly with nothing to take
    // back. The table's name is already fixed and can go into the token's value.
    auto token = make_token(ctx, id, type, local.PendingCollectionName);
    if (!token)
      return fail_wrap(token.error(), "importer_service importerService StartLoadData makeLoadDataToken failed");
    // Every failure past this point takes back the token and the pending table it made: no load fills them
    // (the start may have failed because the caller's context ended, so the undoing runs without it).
    bool created = false;
    // Returns the error that stopped the start, wrapped with the failed step. Failures of the
    // undoing itself are only logged, so they do not hide the cause. The drop and the token's
    // deletion share one context, and with it the 30 second bound.
    auto undo = [&](const ::tools::platform::Error& e, const char* what) -> Status {
      const Ctx after = ctx.without_cancel().with_timeout(kUndoTimeout);
      if (created) {
        if (auto dst = DropCachedPendingCollection(after, local); !dst)
          s_.error("importer_service importerService StartLoadData DropCachedPendingCollection failed: " +
                   dst.error().what());
      }
      if (auto del = d_.redis->del(after, {*token}); !del)
        s_.error("importer_service importerService StartLoadData Del failed: " + del.error().what());
      return fail_wrap(e, what);
    };
    if (auto st = d_.cache->CreateCollection(ctx, local.PendingCollectionName, columns); !st) {
      return undo(st.error(), "importer_service importerService StartLoadData CreateCollection failed");
    }
    // Set only after the creation succeeded, so that undo does not try to drop a table that was
    // not made.
    created = true;
    s_.debug(fmt::format("Successfully created collection \"{}\" in local data storage for dataset {}",
                         local.PendingCollectionName, id));
    // Stays empty for a dataset without a data source, or when decryption yields no list; the
    // plug-in is then called with no connection fields.
    std::vector<app_models::DatasourceField> fields;
    if (ds->DatasourceId) {
      auto src = d_.datasources->GetByID(ctx, *ds->DatasourceId);
      if (!src) return undo(src.error(), "importer_service importerService StartLoadData GetByID failed");
      auto work = datasource_service::FromModel(*src);
      if (auto st = d_.datasource_service->LoadEncryptedFields(ctx, work); !st) {
        return undo(st.error(), "importer_service importerService StartLoadData LoadEncryptedFields failed");
      }
      auto plain = d_.datasource_service->DecryptFields(work.EncryptedFields);
      if (!plain) return undo(plain.error(), "importer_service importerService StartLoadData DecryptFields failed");
      if (*plain) fields = std::move(**plain);
    }
    auto point = d_.plugins->Get(local.PluginName);
    if (!point) return undo(point.error(), "importer_service importerService StartLoadData Get failed");
    // Saved before the plug-in is called, because rows can arrive as soon as LoadData has been
    // accepted and the record should name their table by then.
    if (save_local) {
      if (auto st = d_.datasets->SaveLocal(ctx, local); !st) {
        return undo(st.error(), "importer_service importerService StartLoadData Save failed");
      }
    }
    // The path join adds a separator only where it is needed: "/tmp/a" and "/tmp/a/" both give
    // "/tmp/a/MANAGER.sock".
    const std::string address = (std::filesystem::path(s_.rpc_socket_path) / "MANAGER.sock").string();
    auto st = (*point)->LoadData(ctx, d_.plugins->ConvertConnect(fields), d_.plugins->ConvertQuery(ds->Fields),
                                 d_.plugins->ConvertColumnAppToService(ds->Columns), s_.rpc_network, address,
                                 ::service::kCoreServiceName, *token, s_.chunk_limit);
    if (!st) return undo(st.error(), "importer_service importerService StartLoadData LoadData failed");
    // Reached only when the plug-in accepted the load, so browsers hear nothing of a start that
    // was undone.
    d_.browsers->BroadcastDatasetStateChanged(id, state_at_start);
    s_.debug(fmt::format("Successfully initiated plugin LoadData method for dataset {} with token {}", id, *token));
    return {};
  }

  // Reads a dataset for the public methods and makes sure it has a local record. A missing dataset
  // and a missing local record give the same "dataset not found"; other repository errors are
  // wrapped with the caller's context text.
  Result<models::Dataset> read(const Ctx& ctx, std::uint64_t id, const char* context) {
    auto ds = d_.datasets->GetByID(ctx, id);
    if (!ds) {
      if (repository::dataset_repo::is_dataset_not_found(ds.error())) return fail("dataset not found");
      return fail_wrap(ds.error(), context);
    }
    if (!ds->Local) return fail("dataset not found");
    return ds;
  }

  // Stores the dataset id, the load type and the target table as JSON under a new random key that
  // expires after token_lifetime. The key is the token handed to the plug-in.
  Result<std::string> make_token(const ::tools::platform::Ctx& ctx, std::uint64_t id, LoadDataType type,
                                 const std::string& collection) {
    const std::string token = NewToken();
    const std::string value = dt::ToJSON(dt::PushData{id, type, collection});
    if (auto st = d_.redis->set(ctx, token, value, s_.token_lifetime); !st) {
      return fail_wrap(st.error(), "importer_service importerService makeLoadDataToken Set failed");
    }
    return token;
  }

  Deps d_;
  Settings s_;
};

}  // namespace

std::shared_ptr<Interface> NewService(Deps deps, Settings settings) {
  return std::make_shared<importerService>(std::move(deps), std::move(settings));
}

}  // namespace manager::internal::services::importer_service
