// Every failing step names its repository, operation and step. A detached extractor has no database, so
// each operation's first statement fails.
#include <gtest/gtest.h>

#include "common/backend/tools/testing/ctx.hpp"
#include "dashboard/backend/internal/repository/db/repositories.hpp"

namespace dashboard::internal::repository::db {
namespace {

// Each case pairs an operation with the exact text expected from it. The step named last often
// differs from the operation, as with Get and First or List and Find, so renaming a step in a
// repository has to be followed here.
TEST(Repositories, FailuresAreWrappedByStep) {
  auto uc = UserContext::New(::tools::testing::test_ctx());
  auto log = std::make_shared<::tools::logging::Logger>();
  auto r = NewRepositories(::db_connector::tx::NewDetachedExtractor(), log);
  models::Project p;
  models::Layer l;
  models::Widget w;
  models::Component c;
  // With an id set, Save addresses an existing component instead of adding a new one, and this
  // case is about the failure of that path.
  c.id = 3;
  models::Theme t;
  models::Svg s;
  struct Case {
    const char* want;
    // Results of different value types have to fit in one array, so only success or the error is
    // kept.
    Status got;
  };
  // Drops the value of a result and keeps its error. Operations that already return a Status go
  // into the table without it.
  auto st = [](auto result) -> Status {
    if (result) return {};
    return std::unexpected(result.error());
  };
  // The calls run while the array is being built, before the loop checks anything. The id lists
  // passed to the deletes hold an id on purpose: themeRepo, for one, answers an empty list with
  // success and no statement, and there would be no failure to compare.
  const Case cases[] = {
      {"repository projectRepo List Find failed", st(r.projects->List(uc, {}, std::nullopt, std::nullopt))},
      {"repository projectRepo Count Count failed", st(r.projects->Count(uc, {}))},
      {"repository projectRepo Get First failed", st(r.projects->Get(uc, 1))},
      {"repository projectRepo Delete Delete failed", r.projects->Delete(uc, {1})},
      {"repository projectRepo Update Save failed", r.projects->Update(uc, 1, p)},
      {"repository projectRepo GetByWidgetId Scan failed", st(r.projects->GetByWidgetId(uc, 1))},
      {"repository projectRepo GetProjectName Pluck failed", st(r.projects->GetProjectName(uc, 1))},
      {"repository layerRepo AlreadyExists Count failed", st(r.layers->AlreadyExists(uc, 0, 1, "x"))},
      {"repository layerRepo Get First failed", st(r.layers->Get(uc, 1))},
      {"repository layerRepo List Find failed", st(r.layers->List(uc, {}, std::nullopt, std::nullopt))},
      {"repository layerRepo Update Save failed", r.layers->Update(uc, 1, l)},
      {"repository layerRepo Create Create failed", r.layers->Create(uc, l)},
      {"repository settingsItemRepo Get First failed", st(r.settings_items->Get(uc, 1))},
      {"repository widgetRepo Get First failed", st(r.widgets->Get(uc, 1))},
      {"repository widgetRepo List Find failed", st(r.widgets->List(uc, {}, std::nullopt, std::nullopt))},
      {"repository widgetRepo GetByComponentId Scan failed", st(r.widgets->GetByComponentId(uc, 1))},
      {"repository widgetRepo IterateByProject Rows failed", st(r.widgets->IterateByProject(uc, 1))},
      {"repository widgetRepo UpdateComponentChanged Update failed", r.widgets->UpdateComponentChanged(uc, 1)},
      {"repository widgetRepo Create Create failed", r.widgets->Create(uc, w)},
      {"repository componentRepo GetByID First failed", st(r.components->GetByID(uc, 1))},
      {"repository componentRepo GetBySystemKey First failed", st(r.components->GetBySystemKey(uc, "k"))},
      {"repository componentRepo ContainsDefaultComponent Scan failed",
       st(r.components->ContainsDefaultComponent(uc, {1}))},
      {"repository componentRepo Save Save failed", r.components->Save(uc, c)},
      {"repository componentRepo CreateDefaultComponentRef Create failed",
       r.components->CreateDefaultComponentRef(uc, "k")},
      {"repository themeRepo Get First failed", st(r.themes->Get(uc, 1))},
      {"repository themeRepo List Find failed", st(r.themes->List(uc, {}))},
      {"repository themeRepo Delete Delete failed", st(r.themes->Delete(uc, {1}))},
      {"repository themeRepo Create Create failed", r.themes->Create(uc, t)},
      {"repository svgRepo Get First failed", st(r.svgs->Get(uc, 1))},
      {"repository svgRepo Count Count failed", st(r.svgs->Count(uc, {}))},
      {"repository svgRepo Create Create failed", r.svgs->Create(uc, s)},
      {"repository svgRepo Update Save failed", r.svgs->Update(uc, s)},
      {"repository filterRepo ListIfInProject Count failed", st(r.filters->ListIfInProject(uc, 1, {}))},
      {"repository filterRepo GetInProject Find failed", st(r.filters->GetInProject(uc, 1, 1))},
      {"repository widgetColumnRepo GetWidgetIdsByColumnId Scan failed",
       st(r.widget_columns->GetWidgetIdsByColumnId(uc, 1))},
      {"repository SettingsItemColumnRepo DeleteByColumnId Delete failed",
       r.settings_item_columns->DeleteByColumnId(uc, 1)},
  };
  for (const auto& k : cases) {
    // An unexpected success has to stop the test here, because the next line reads the error,
    // which exists only on a failure.
    ASSERT_FALSE(k.got) << k.want;
    // The whole message is compared, so extra text around the repository, operation and step fails
    // the case as well. A mismatch is recorded and the loop goes on, so one run shows all wrong
    // texts.
    EXPECT_EQ(k.got.error().message(), k.want);
  }
}

}  // namespace
}  // namespace dashboard::internal::repository::db
