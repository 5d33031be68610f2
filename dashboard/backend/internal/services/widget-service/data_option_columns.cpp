/*
 * Gathers or removes column ids in the same three places of a data option: block columns, sorts
 * and top-level filters. The two methods keep no state and must cover the same places, or a column
 * could be reported that the removal leaves behind.
 */
#include "dashboard/backend/internal/services/widget-service/data_option_columns.hpp"

#include <algorithm>

namespace dashboard::internal::services::widget_service {
namespace {

class dataOptionColumns final : public DataOptionColumns {
 public:
  DatasetColumns ExtractDatasetColumnsFromDataOptions(const std::vector<DataOption>& options) const override {
    DatasetColumns out;
    for (const auto& o : options) {
      // Indexing creates the entry before any column is seen, so an option on dataset 5 without
      // columns still gives {5: {}}.
      auto& set = out[o.dataset_id];
      for (const auto& b : o.blocks)
        for (const auto& c : b.columns) set.insert(c.column_id);
      if (o.sort)
        for (const auto& s : *o.sort) set.insert(s.column_id);
      if (o.filters)
        for (const auto& f : *o.filters)
          if (f.column_id) set.insert(*f.column_id);
    }
    return out;
  }

  std::vector<DataOption> RecreateDataOptionsWithoutColumn(std::vector<DataOption> options,
                                                           std::uint64_t column_id) const override {
    // options is the method's own copy, edited in place and handed back.
    for (auto& o : options) {
      for (auto& b : o.blocks) std::erase_if(b.columns, [&](const auto& c) { return c.column_id == column_id; });
      if (o.sort) {
        std::erase_if(*o.sort, [&](const auto& s) { return s.column_id == column_id; });
        if (o.sort->empty()) o.sort.reset();
      }
      if (o.filters) {
        // A filter without a column_id, such as a logical group, is kept whatever its children
        // name.
        std::erase_if(*o.filters, [&](const auto& f) { return f.column_id && *f.column_id == column_id; });
        if (o.filters->empty()) o.filters.reset();
      }
    }
    return options;
  }
};

}  // namespace

std::shared_ptr<DataOptionColumns> NewDataOptionColumns() { return std::make_shared<dataOptionColumns>(); }

}  // namespace dashboard::internal::services::widget_service
