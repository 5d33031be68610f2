// 1.0.7.3: widgets of uploaded components kept as they are (no step).
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Migration migration_1_0_7_3() {
  return versioned("1.0.7.3",
                   "Relate widgets built on top of previously uploaded components to newly added corresponding system "
                   "components if match found",
                   nothing(), nothing());
}

}  // namespace dashboard::internal::migrations
