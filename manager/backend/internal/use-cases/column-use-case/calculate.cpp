// Calculated columns: create, edit and preview, with the check of their variables.
#include "manager/backend/internal/use-cases/column-use-case/use_case.hpp"

namespace manager::internal::use_cases::column_use_case {

namespace cc = ::cache_connector::common;

namespace {

// Turns the variables of a request into records of a calculated column. The position in the
// request becomes Order, so variables a, b and c get 0, 1 and 2. Callers that store the records
// must pass the id of a calculation that already exists; the preview stores none and passes 0.
std::vector<models::CalculateColumnVariable> variables_of(const std::vector<column_service::Variable>& vars,
                                                          std::uint64_t calculate_id) {
  std::vector<models::CalculateColumnVariable> out;
  out.reserve(vars.size());
  for (std::size_t i = 0; i < vars.size(); ++i) {
    models::CalculateColumnVariable v;
    v.Name = vars[i].Name;
    v.CalculateId = calculate_id;
    v.Order = static_cast<std::int64_t>(i);
    v.AggregationFunc = vars[i].AggregationFunc;
    v.VariableColumnId = vars[i].VariableColumnId;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// Checks what save_result asks of a request. Without it every variable needs an aggregation
// function, so a variable x without one fails as "bad variable x". With it a variable may go
// without, but the dataset must be local, since the results are kept in a column of its
// collection.
Status useCase::validate(const std::vector<column_service::Variable>& variables, bool save_result,
                         const models::Dataset& dataset) {
  if (!save_result) {
    for (const auto& v : variables)
      if (v.AggregationFunc.empty())
        return bad_request(fmt::format("bad variable {}", v.Name),
                           Error("variable may have not an aggregation function only if save_result is true"));
  }
  if (save_result && !dataset.Local)
    return bad_request(fmt::format("bad save_result {}", save_result),
                       Error("save_result available only for local dataset"));
  return {};
}

// Creates a calculated column in stages: the checks, one transaction for the records and the
// storage column, the create event, and for a saved column the computing of its values. The values
// come after the commit, so an error from that last stage is returned while the column stays in
// place.
Result<models::Column> useCase::CreateCalculate(const UserContext& uc, std::uint64_t dataset_id,
                                                const column_service::RequestCalculate& req) {
  constexpr const char* op = "CreateCalculate";
  KV_CHECK(checkCreateDeleteRights(uc, dataset_id, op));
  KV_CHECK(datasetExists(uc, dataset_id, op));
  auto d = d_.datasets->GetWithPreloads(uc, dataset_id);
  if (!d) return fail(d.error(), op, "GetWithPreloads");
  KV_CHECK(validate(req.Variables, req.SaveResult, *d));
  // The create event goes out only after the commit, when nothing can be rolled back any more, so
  // a broken producer has to stop the request here.
  if (auto s = d_.column_producer->Broken(); !s) return fail(s.error(), op, "Broken");

  // validate has already refused SaveResult on a dataset that is not local. The test of Local also
  // covers the uses of d->Local that depend on this flag.
  const bool compute = d->Local && req.SaveResult;
  std::string added;  // a storage column this call added
  models::Column column;
  Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
    // Stays empty for a column whose results are not saved. UpdateCalculate and Delete later read
    // an empty path as "no storage column".
    std::string path;
    if (compute) {
      auto n = d_.datasets->ReserveColumnIndex(tx, dataset_id);
      if (!n) return fail(n.error(), op, "Save");
      // A reserved index of 7 names the storage column col_7.
      path = fmt::format("col_{}", *n);
      if (auto s = cache_->CreateColumn(tx, d->Local->CollectionName, cc::Column{path, req.base_type()}); !s)
        return fail(s.error(), op, "CreateColumn");
      // Noted only after CreateColumn has succeeded, so the failure branch below never drops a
      // column that this call did not add.
      added = path;
    }
    models::CalculateColumn calculate;
    calculate.Formula.Text = req.Formula;
    calculate.SaveResult = req.SaveResult;
    // Has to come before the variables and the column record, as both take calculate.Base.Id.
    if (auto s = column_repo_->CreateCalculate(tx, calculate); !s) return fail(s.error(), op, "CreateCalculate");
    for (auto& v : variables_of(req.Variables, calculate.Base.Id)) {
      if (auto s = column_repo_->CreateCalculateVariable(tx, v); !s)
        return fail(s.error(), op, "CreateCalculateVariable");
      calculate.Variables.push_back(std::move(v));
    }
    // The order is the number of columns the dataset had when it was read: with three columns the
    // new one gets 3.
    column = models::NewColumn(req.Name, path, "", "", user_id(uc), req.base_type(),
                               static_cast<std::int64_t>(d->Columns.size()), calculate.Base.Id, calculate);
    if (auto s = column_repo_->Create(tx, column); !s) return fail(s.error(), op, "Create");
    if (auto s = d_.datasets->AssociateColumn(tx, *d, column); !s) return fail(s.error(), op, "AssociateColumn");
    // Checked last but still inside the transaction, so a formula that fails takes all the records
    // written above with it.
    if (auto s = d_.calculated->ValidateScript(tx, *column.Calculate); !s)
      return fail(unhandled(s.error()), op, "ValidateScript");
    return {};
  });
  if (!st) {
    // The storage column is removed by an explicit call and not left to the rollback of the
    // records. It is skipped when none was added.
    if (!added.empty()) drop_storage(uc, d->Local->CollectionName, added, op);
    return std::unexpected(st.error());
  }
  publish_create(uc, column.Base.Id, op);
  if (compute) {
    // d was read before the new column was associated, so the computation gets a freshly loaded
    // dataset.
    auto fresh = d_.datasets->GetWithPreloads(uc, dataset_id);
    if (!fresh) return fail(fresh.error(), op, "GetWithPreloads");
    if (auto s = d_.calculated->CalculateAndSaveLocal(uc, *fresh, column); !s)
      return fail(unhandled(s.error()), op, "CalculateAndSaveLocal");
  }
  return column;
}

// Replaces the name, type, formula and variables of a calculated column in one transaction and
// adjusts its storage when SaveResult changes. Saved results are computed again after the commit
// even when SaveResult stayed on, because the formula or the variables may be different now.
Result<models::Column> useCase::UpdateCalculate(const UserContext& uc, std::uint64_t dataset_id,
                                                std::uint64_t column_id, const column_service::RequestCalculate& req) {
  constexpr const char* op = "UpdateCalculate";
  KV_CHECK(checkAccessEdit(uc, dataset_id, op));
  KV_CHECK(datasetExists(uc, dataset_id, op));
  auto d = d_.datasets->GetWithPreloads(uc, dataset_id);
  if (!d) return fail(d.error(), op, "GetWithPreloads");
  KV_CHECK(validate(req.Variables, req.SaveResult, *d));
  // Other calculated columns may already use this one, so new variables could make it depend on
  // itself. CreateCalculate has no such step, as nothing can refer to a column that does not exist
  // yet.
  if (auto s = d_.calculated->ValidateCycleReferences(req.Variables, column_id, *d); !s)
    return fail(s.error(), op, "ValidateCycleReferences");
  auto col = column_repo_->GetInDatasetByID(uc, dataset_id, column_id);
  if (!col) return fail(col.error(), op, "GetInDatasetByID");
  // Must stay ahead of the transaction, which dereferences col->Calculate without another test.
  if (!col->Calculate) return bad_request("column is not a calculated column");
  if (auto s = d_.column_producer->Broken(); !s) return fail(s.error(), op, "Broken");

  std::string added, switched_off;
  Status st = d_.injector->Transaction(uc, [&](const Ctx& tx) -> Status {
    // Storage changes only when the flag flips. From false to true a new col_N is created and
    // becomes the path; from true to false the path is emptied; with equal values the path stays
    // as it is.
    if (d->Local && req.SaveResult != col->Calculate->SaveResult) {
      if (req.SaveResult) {
        auto n = d_.datasets->ReserveColumnIndex(tx, dataset_id);
        if (!n) return fail(n.error(), op, "Save");
        const std::string path = fmt::format("col_{}", *n);
        if (auto s = cache_->CreateColumn(tx, d->Local->CollectionName, cc::Column{path, req.base_type()}); !s)
          return fail(s.error(), op, "CreateColumn");
        added = path;
        col->Path = path;
      } else {
        // Dropped once the edit committed: a failed edit keeps the values.
        switched_off = col->Path;
        col->Path.clear();
      }
    }
    // A reference into col, so the changes below also reach the returned column and the
    // computation after the commit.
    auto& calculate = *col->Calculate;
    repository::column_repo::UpdateCalculateParams cp{.Formula = {req.Formula}, .SaveResult = req.SaveResult};
    if (auto s = column_repo_->UpdateCalculate(tx, &calculate, cp); !s) return fail(s.error(), op, "UpdateCalculate");
    calculate.Formula = cp.Formula;
    calculate.SaveResult = cp.SaveResult;
    // The variables are replaced as a whole: the old records go, and the new ones are numbered
    // from 0 again. No matching of old to new is needed.
    for (auto& v : calculate.Variables)
      if (auto s = column_repo_->DeleteCalculateVariable(tx, v); !s)
        return fail(s.error(), op, "DeleteCalculateVariable");
    calculate.Variables.clear();
    for (auto& v : variables_of(req.Variables, calculate.Base.Id)) {
      if (auto s = column_repo_->CreateCalculateVariable(tx, v); !s)
        return fail(s.error(), op, "CreateCalculateVariable");
      calculate.Variables.push_back(std::move(v));
    }
    // The parameters name the fields this edit leaves alone too, so those are copied from col.
    // Path must be read after the switch above, which may have set or emptied it.
    repository::column_repo::UpdateParams p{.Name = req.Name,
                                            .FieldType = col->FieldType,
                                            .BaseType = req.base_type(),
                                            .Path = col->Path,
                                            .SourcePath = col->SourcePath,
                                            .HasIndex = col->HasIndex,
                                            .Order = col->Order,
                                            .Formatter = col->Formatter};
    if (auto s = column_repo_->Update(tx, &*col, p); !s) return fail(s.error(), op, "Update");
    col->Name = p.Name;
    col->BaseType = p.BaseType;
    if (auto s = d_.calculated->ValidateScript(tx, calculate); !s)
      return fail(unhandled(s.error()), op, "ValidateScript");
    if (!switched_off.empty()) {
      ::db_connector::tx::AfterCommit(tx,
                                      [this, uc_ctx = uc.ctx(), collection = d->Local->CollectionName, switched_off] {
                                        // Works on captured copies of the collection and path, so
                                        // it depends on no local variable of this call.
                                        drop_storage(uc_ctx, collection, switched_off, "UpdateCalculate");
                                      });
    }
    return {};
  });
  if (!st) {
    if (!added.empty()) drop_storage(uc, d->Local->CollectionName, added, op);
    return std::unexpected(st.error());
  }
  publish_update(uc, column_id, op);
  // At this point col->Path names either the column just added or the one that was there before;
  // both are filled from the new formula.
  if (d->Local && req.SaveResult && !col->Path.empty()) {
    auto fresh = d_.datasets->GetWithPreloads(uc, dataset_id);
    if (!fresh) return fail(fresh.error(), op, "GetWithPreloads");
    if (auto s = d_.calculated->CalculateAndSaveLocal(uc, *fresh, *col); !s)
      return fail(unhandled(s.error()), op, "CalculateAndSaveLocal");
  }
  return col;
}

// Computes one page of a calculated column without creating it: the column is built in memory,
// with no path and no calculation id, and handed to CalculatePreview with the limit and offset. It
// asks for the right to edit, as UpdateCalculate does.
Result<calc::PaginationResult> useCase::PreviewCalculate(const UserContext& uc, std::uint64_t dataset_id,
                                                         const column_service::RequestPreviewCalculate& req) {
  constexpr const char* op = "PreviewCalculate";
  KV_CHECK(checkAccessEdit(uc, dataset_id, op));
  KV_CHECK(datasetExists(uc, dataset_id, op));
  auto d = d_.datasets->GetWithPreloads(uc, dataset_id);
  if (!d) return fail(d.error(), op, "GetWithPreloads");
  // An Id of 0 means the column does not exist yet, so nothing can refer back to it and there is
  // no cycle to look for.
  if (req.Id != 0) {
    if (auto s = d_.calculated->ValidateCycleReferences(req.Variables, req.Id, *d); !s)
      return fail(s.error(), op, "ValidateCycleReferences");
  }
  models::CalculateColumn calculate;
  calculate.Formula.Text = req.Formula;
  calculate.SaveResult = req.SaveResult;
  calculate.Variables = variables_of(req.Variables, 0);
  auto column = models::NewColumn(req.Name, "", "", "", user_id(uc), static_cast<cc::ColumnType>(req.BaseType), 0,
                                  std::nullopt, calculate);
  auto page = d_.calculated->CalculatePreview(uc, *d, column, req.Limit, req.Offset);
  if (!page) return fail(unhandled(page.error()), op, "CalculatePreview");
  return page;
}

}  // namespace manager::internal::use_cases::column_use_case
