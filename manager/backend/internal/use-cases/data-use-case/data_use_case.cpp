#include "manager/backend/internal/use-cases/data-use-case/data_use_case.hpp"

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::internal::use_cases::data_use_case {

using ::tools::platform::fail_wrap;

void RecordingCsvExporter::Start(const Ctx&, Results results, models::Storage record) {
  std::lock_guard lock(mu_);
  calls_.push_back({std::move(results), std::move(record)});
}

std::vector<RecordingCsvExporter::Call> RecordingCsvExporter::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

namespace {

class useCase final : public Interface {
 public:
  useCase(std::shared_ptr<::db_connector::tx::Extractor> extractor, std::shared_ptr<CsvExporter> csv)
      : extractor_(::tools::di::NotNil(std::move(extractor))), csv_(::tools::di::NotNil(std::move(csv))) {}

  Status Export(const UserContext& uc, Results results, const std::string& file_type) override {
    const Ctx& ctx = uc;
    auto row = extractor_->ExtractDB(ctx).query_row(
        ctx, "INSERT INTO storage (create_date, status) VALUES (now(), 0) RETURNING id, create_date", {});
    if (!row) return fail_wrap(row.error(), "data_use_case useCase Export Create failed");
    models::Storage record;
    auto id = row->get<std::int64_t>("id");
    if (!id) return fail_wrap(id.error(), "data_use_case useCase Export Create failed");
    record.Id = static_cast<std::uint64_t>(*id);
    if (const auto* created = row->find("create_date"))
      KV_CHECK_WRAP(record.CreateDate.from_db(*created), "data_use_case useCase Export Create failed");
    if (file_type == "csv") csv_->Start(ctx.without_cancel(), std::move(results), std::move(record));
    return {};
  }

 private:
  std::shared_ptr<::db_connector::tx::Extractor> extractor_;
  std::shared_ptr<CsvExporter> csv_;
};

}  // namespace

std::shared_ptr<Interface> NewUseCase(std::shared_ptr<::db_connector::tx::Extractor> extractor,
                                      std::shared_ptr<CsvExporter> csv) {
  return std::make_shared<useCase>(std::move(extractor), std::move(csv));
}

}  // namespace manager::internal::use_cases::data_use_case
