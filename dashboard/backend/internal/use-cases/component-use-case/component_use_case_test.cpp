// The component service and use case on real tables, Redis and a recording storage fake.
#include "dashboard/backend/internal/use-cases/component-use-case/component_use_case.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/backend/tools/testing/eventually.hpp"
#include "dashboard/backend/internal/use-cases/component-use-case/testing_components.hpp"

namespace dashboard::internal::use_cases::component_use_case {
namespace {

using namespace testing;  // NOLINT
namespace se = ::tools::server_errors;

// Renders the service error in the exact form of the expected literals. The ordered JSON type
// keeps the keys in insertion order, so plain string comparison works; "errors" appears just when
// set. An error that carries no service error gives a marker text, so a mismatch shows the real
// cause instead of crashing.
std::string error_json(const ::tools::platform::Error& e) {
  const auto* s = se::find_service_error(e);
  if (!s) return "<no service error> " + e.what();
  nlohmann::ordered_json j{{"code", s->Type}, {"httpCode", s->HttpCode}, {"title", s->Title}, {"message", s->Message}};
  if (!s->Errors.is_null()) j["errors"] = s->Errors;
  return j.dump();
}

// Version 1.2.3 is the baseline that the update cases are measured against: 1.1.0 is refused for
// its lower minor number, 1.3.0 is accepted.
const nlohmann::json kConfig = {{"label", {{"ru", "Столбцы"}}}, {"version", "1.2.3"}};

// ---- the service on real tables

TEST(ComponentService, NamesRightsAndWidgets) {
  Components f;
  auto& svc = *f.service;
  models::Component a;
  a.name = "Bars";
  a.path = "component/a";
  a.zip_path = "component/a.zip";
  a.owner_id = 7;
  // Stores one user right and one group right, which the counts below add up to 2. Create also
  // writes the new row's id back into a.
  ASSERT_TRUE(svc.Create(f.system(), a, {{.user_id = 8, .access_right = 1}}, {{.group_id = 1, .access_right = 2}}));
  ASSERT_NE(a.id, 0u);
  models::Component dup;
  dup.name = "Bars";
  // The refused component brings a right for user 9, so the counts below show that neither its row
  // nor its right is left behind.
  auto refused = svc.Create(f.system(), dup, {{.user_id = 9, .access_right = 1}}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      error_json(refused.error()),
      R"({"code":"validation error","httpCode":400,"title":"Validation request error","message":"already exists","errors":{"name":{"condition":"","key":"exists"}}})");
  EXPECT_EQ(f.scalar("SELECT count(*) FROM component"), 1);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM users_rights WHERE entity_type = 'component'"), 1);

  // Widgets 1 and 2 use the component and widget 3 uses none, so an update has to flag exactly the
  // first two as changed.
  f.exec("INSERT INTO widget (id, name, component_id) VALUES (1, 'w1', " + std::to_string(a.id) + "), (2, 'w2', " +
         std::to_string(a.id) + "), (3, 'other', NULL)");
  // Own name passes; without full access the rights stay whatever the lists hold.
  services::component_service::UpdateData same{.Name = "Bars", .Path = a.path, .ZipPath = a.zip_path};
  // The third argument says whether the caller has full access. With false, the empty lists in the
  // request are not applied, and both rights rows survive.
  ASSERT_TRUE(svc.Update(f.system(), a, false, same));
  EXPECT_EQ(f.scalar("SELECT count(*) FROM users_rights") + f.scalar("SELECT count(*) FROM groups_rights"), 2);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM widget WHERE component_changed"), 2);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM widget WHERE id = 3 AND component_changed"), 0);
  // Full access with empty lists removes every right; the owner stays.
  ASSERT_TRUE(svc.Update(f.system(), a, true, same));
  EXPECT_EQ(f.scalar("SELECT count(*) FROM users_rights") + f.scalar("SELECT count(*) FROM groups_rights"), 0);
  EXPECT_EQ(f.scalar("SELECT owner_id FROM owners WHERE entity_type = 'component'"), 7);
  // A rename to a taken name changes nothing.
  models::Component b;
  b.name = "Lines";
  ASSERT_TRUE(svc.Create(f.system(), b, {}, {}));
  // Component a already holds "Bars". The checks that follow cover the object passed in as well as
  // the table: a refused update must leave b.name at "Lines".
  auto taken = svc.Update(f.system(), b, true, {.Name = "Bars"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(se::find_service_error(taken.error())->Message, "already exists");
  EXPECT_EQ(b.name, "Lines");
  EXPECT_EQ(f.scalar("SELECT count(*) FROM component WHERE name = 'Lines'"), 1);

  auto missing = svc.Get(f.system(), 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(se::find_service_error(missing.error())->HttpCode, 404);
}

// Covers the two batch helpers: one storage call for many components, and one user lookup for many
// owners.
TEST(ComponentService, StorageAndOwners) {
  Components f;
  auto& svc = *f.service;
  models::Component a, b;
  a.path = "component/1", a.zip_path = "component/1.zip", a.owner_id = 7;
  b.path = "component/2", b.zip_path = "component/2.zip", b.owner_id = 7;
  // Two components give four paths in a single storage call, each component's folder directly
  // before its archive. The comparison is on the ordered list, so a change of order fails here.
  ASSERT_TRUE(svc.DeleteFromCloud(f.ctx, {a, b}));
  auto calls = f.manager.storage_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].paths,
            (std::vector<std::string>{"component/1", "component/1.zip", "component/2", "component/2.zip"}));

  std::map<std::uint64_t, UserResponse> owners;
  models::ComponentWithRights ca, cb, none;
  static_cast<models::Component&>(ca) = a;
  static_cast<models::Component&>(cb) = b;
  // The middle component has no owner and adds nothing to the lookup. The shared owner is asked
  // for twice, as "7" and "7", and the map then folds the answers into one entry.
  ASSERT_TRUE(svc.LoadOwners(f.system(), owners, {ca, none, cb}));
  ASSERT_EQ(f.manager.users_asked().size(), 1u);
  EXPECT_EQ(f.manager.users_asked()[0], (std::vector<std::string>{"7", "7"}));
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[7].username, "u7");
}

// ---- the use case

TEST(ComponentUseCase, UploadChecksThePackageFromTheParkedFile) {
  Components f;
  const auto who = user(7);
  // The callback follows the contract of RequestUpload::Write: 0 when all five bytes are written,
  // otherwise an errno. Writing therefore succeeds, and the refusal comes from the zip check of
  // the parked file.
  auto non_zip = f.uc->Upload(
      f.as(who), {.Write = [](int fd) { return ::write(fd, "plain", 5) == 5 ? 0 : EIO; }, .FileName = "x.zip"});
  ASSERT_FALSE(non_zip);
  const auto* e = se::find_service_error(non_zip.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HttpCode, 400);
  // The client gets an empty message; the technical reason is kept in SourceError, where the next
  // checks look for it.
  EXPECT_EQ(e->Message, "");
  ASSERT_TRUE(e->SourceError);
  EXPECT_EQ(e->SourceError->what().rfind("component_service service ValidateZipFile NewReader failed", 0), 0u);

  // A config.json inflating beyond the bound is refused before it is read whole.
  const auto big = (f.tmp_dir.path() / "big.zip").string();
  {
    // The icon value holds 3 << 20 = 3145728 spaces, about three times the 1048576 byte bound.
    // Such a run compresses to very little, so the size of the archive alone would not reveal it.
    auto w = ::tools::zip::Writer::ToFile(big);
    ASSERT_TRUE(w && w->add_bytes("config.json", "{\"icon\":\"" + std::string(3u << 20, ' ') + "\"}") && w->close());
  }
  auto inflated = f.uc->Upload(f.as(who), {.Write = [&](int fd) { return Components::copy_to(big, fd); }});
  ASSERT_FALSE(inflated);
  e = se::find_service_error(inflated.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HttpCode, 400);
  EXPECT_NE(e->SourceError->what().find("config.json exceeds 1048576 bytes"), std::string::npos);
  // Refused uploads leave nothing parked.
  EXPECT_TRUE(fs::is_empty(f.tmp->root()));

  auto ok = f.uc->Upload(
      f.as(who),
      {.Write = [&](int fd) { return Components::copy_to(write_package(f.tmp_dir.path() / "ok.zip", kConfig), fd); },
       .FileName = "bars.zip"});
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(ok->Label.at("ru"), "Столбцы");
  // The answered path is a bare name relative to the temporary root, which is why it is joined to
  // the root here. Create and Update take it in that form.
  EXPECT_TRUE(fs::exists(fs::path(f.tmp->root()) / ok->Path));
}

TEST(ComponentUseCase, CreateFromParkedPackages) {
  Components f;
  const auto who = user(7);
  // The path is a function so that each package is parked just before its own create. The cases
  // run in order on one fixture, so their component names must differ.
  struct Case {
    std::string what;
    std::function<std::string()> path;
    std::string name;
    std::string error;      // exact error JSON, or empty for success
    std::string file_name;  // on success
  } cases[] = {
      {"climbing path", [] { return std::string("../../etc/passwd"); }, "A",
       R"({"code":"bad request","httpCode":400,"title":"Bad request","message":"Cannot validate zip-component"})", ""},
      {"no such parked file", [] { return std::string("12345"); }, "B",
       R"({"code":"bad request","httpCode":400,"title":"Bad request","message":"Cannot validate zip-component"})", ""},
      {"cached client name", [&] { return f.upload(who, kConfig, "bars.zip"); }, "C", "", "bars.zip"},
      {"cache miss",
       [&] {
         // The cache key is the parked name itself. Deleting it removes the remembered "bars.zip",
         // and the file name is then derived from the component name: "Two Words" becomes
         // "two_words".
         auto p = f.upload(who, kConfig, "bars.zip");
         EXPECT_TRUE(f.redis.client()->del(f.ctx, {p}));
         return p;
       },
       "Two Words", "", "two_words"},
  };
  for (auto& tc : cases) {
    // A refused path must fail before anything is sent to storage, so the number of storage calls
    // has to stay the same for the error cases.
    const auto posts_before = f.manager.storage_calls().size();
    auto r = f.uc->Create(f.as(who), {.Name = tc.name, .StoragePath = tc.path()});
    if (!tc.error.empty()) {
      ASSERT_FALSE(r) << tc.what;
      EXPECT_EQ(error_json(r.error()), tc.error) << tc.what;
      EXPECT_EQ(f.manager.storage_calls().size(), posts_before) << tc.what;
      continue;
    }
    ASSERT_TRUE(r) << tc.what << ": " << r.error().what();
    EXPECT_EQ(r->file_name, tc.file_name) << tc.what;
    // The creator becomes the owner and is answered with full access, level 3, without being named
    // in the request's lists.
    EXPECT_EQ(r->access_right, 3) << tc.what;
    EXPECT_EQ(r->owner_id, 7u) << tc.what;
    EXPECT_EQ(f.scalar("SELECT count(*) FROM owners WHERE entity_type = 'component' AND entity_id = " +
                       std::to_string(r->id)),
              1);
  }
  // Parked files are removed by background tasks after the answer. Without this wait the check for
  // an empty folder would race with them.
  f.settle();
  // The parked files of the successful creates are gone.
  EXPECT_TRUE(fs::is_empty(f.tmp->root()));
}

TEST(ComponentUseCase, CreateAfterTheUploadExpired) {
  // Shortens the parking time from the default five minutes to 100 ms, so that expiry can be
  // awaited within the test.
  Components f(Settings{.tmp_lifetime = std::chrono::milliseconds(100)});
  const auto who = user(7);
  const auto p = f.upload(who, kConfig);
  ASSERT_TRUE(::tools::testing::eventually([&] { return !fs::exists(fs::path(f.tmp->root()) / p); }));
  auto r = f.uc->Create(f.as(who), {.Name = "late", .StoragePath = p});
  ASSERT_FALSE(r);
  // An expired upload gets the same message as a name that was never parked.
  EXPECT_EQ(se::find_service_error(r.error())->Message, "Cannot validate zip-component");
}

TEST(ComponentUseCase, RefusedCreateLeavesNoPackageFiles) {
  Components f;
  const auto who = user(7);
  ASSERT_TRUE(f.uc->Create(f.as(who), {.Name = "Taken", .StoragePath = f.upload(who, kConfig)}));
  // Ends the clean-ups of the first create before the snapshot, so that the later comparison sees
  // just the effect of the refused one.
  f.settle();
  const auto before = f.manager.stored();
  auto r = f.uc->Create(f.as(who), {.Name = "Taken", .StoragePath = f.upload(who, kConfig)});
  ASSERT_FALSE(r);
  EXPECT_EQ(se::find_service_error(r.error())->Message, "already exists");
  // Removal of a refused create's files may still be under way when the error is answered, so the
  // stored set is compared after the background tasks have ended.
  f.settle();
  EXPECT_EQ(f.manager.stored(), before);
}

TEST(ComponentUseCase, SixteenConcurrentCreatesOfOneName) {
  Components f;
  const auto who = user(7);
  std::vector<std::string> parked;
  // Each thread gets its own parked package, so the component name is the only thing they compete
  // for.
  for (int i = 0; i < 16; ++i) parked.push_back(f.upload(who, kConfig));
  std::atomic<int> created{0}, exists{0};
  {
    // The inner scope matters: std::jthread joins in its destructor, so all sixteen creates have
    // ended before the counters are read.
    std::vector<std::jthread> threads;
    for (const auto& p : parked) {
      threads.emplace_back([&, p] {
        auto r = f.uc->Create(f.as(who), {.Name = "Same", .StoragePath = p});
        if (r) ++created;
        else if (const auto* e = se::find_service_error(r.error()); e && e->Message == "already exists") ++exists;
      });
    }
  }
  EXPECT_EQ(created.load(), 1);
  // Together with the single success this accounts for all 16 calls. A create that failed with
  // another error, such as a raw database conflict, would be in neither counter and make this
  // number fall short.
  EXPECT_EQ(exists.load(), 15);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM component WHERE name = 'Same'"), 1);
}

TEST(ComponentUseCase, RolesAndAccessComeFirst) {
  Components f;
  auto made = f.uc->Create(f.as(user(7)), {.Name = "Mine", .StoragePath = f.upload(user(7), kConfig)});
  ASSERT_TRUE(made);
  const auto id = made->id;
  // The cases fix the order of the checks: role first, then level, then existence. A user without
  // a level gets the same 403 for a real id and for 999, so the answer does not reveal which ids
  // exist. A super user passes the first two checks and gets the 404.
  struct Case {
    std::string what;
    UserAccessInfo who;
    std::uint64_t id;
    std::string error;
  } cases[] = {
      {"no code 16", user(8, {4}), id,
       R"({"code":"forbidden","httpCode":403,"title":"Forbidden","message":"not enough role rights"})"},
      {"no level", user(8), id, R"({"code":"forbidden","httpCode":403,"title":"Forbidden","message":""})"},
      {"missing for a user", user(8), 999, R"({"code":"forbidden","httpCode":403,"title":"Forbidden","message":""})"},
      {"missing for a super user", super_user(1), 999,
       R"({"code":"not found","httpCode":404,"title":"","message":""})"},
  };
  for (const auto& tc : cases) {
    auto g = f.uc->Get(f.as(tc.who), tc.id);
    ASSERT_FALSE(g) << tc.what;
    EXPECT_EQ(error_json(g.error()), tc.error) << tc.what << " (Get)";
    // The storage path "y" names no parked package. Expecting the same error as from Get shows
    // that access is decided before the package is looked at.
    auto u = f.uc->Update(f.as(tc.who), tc.id, {.Name = "x", .StoragePath = "y"});
    ASSERT_FALSE(u) << tc.what;
    EXPECT_EQ(error_json(u.error()), tc.error) << tc.what << " (Update)";
  }
  // The owner reads at level 3 with no rights row of their own, and Get also fills in the owner's
  // user data.
  auto own = f.uc->Get(f.as(user(7)), id);
  ASSERT_TRUE(own) << own.error().what();
  EXPECT_EQ(own->access_right, 3);
  ASSERT_TRUE(own->owner);
  EXPECT_EQ(own->owner->username, "u7");
}

TEST(ComponentUseCase, Updates) {
  Components f;
  const auto owner = user(7);
  // User 8 gets edit level and group 1 read level. The steps below show which of these rows each
  // kind of caller can change.
  auto made = f.uc->Create(f.as(owner), {.Name = "Bars",
                                         .StoragePath = f.upload(owner, kConfig, "bars.zip"),
                                         .Users = {{.user_id = 8, .access_right = 2}},
                                         .Groups = {{.group_id = 1, .access_right = 1}}});
  ASSERT_TRUE(made) << made->name;
  f.settle();
  const auto id = made->id;
  const auto stored_path = made->path;

  // Keeping the path uploads nothing and keeps the file name.
  const auto posts = f.manager.storage_calls().size();
  // The owner has full access, so the lists sent replace the stored ones. User 8 is repeated to
  // keep the row the next step relies on; the omitted group loses its right.
  auto kept = f.uc->Update(
      f.as(owner), id, {.Name = "Bars 2", .StoragePath = stored_path, .Users = {{.user_id = 8, .access_right = 2}}});
  ASSERT_TRUE(kept) << kept.error().what();
  f.settle();
  EXPECT_EQ(f.manager.storage_calls().size(), posts);
  EXPECT_EQ(kept->file_name, "bars.zip");
  EXPECT_EQ(kept->path, stored_path);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM groups_rights"), 0);  // full access: the lists sent

  // Level 2 renames and leaves every rights row; the answer lists what was sent.
  auto renamed = f.uc->Update(
      f.as(user(8)), id, {.Name = "Bars 3", .StoragePath = stored_path, .Users = {{.user_id = 9, .access_right = 3}}});
  ASSERT_TRUE(renamed) << renamed.error().what();
  EXPECT_EQ(renamed->name, "Bars 3");
  EXPECT_EQ(renamed->access_right, 2);
  ASSERT_EQ(renamed->users->size(), 1u);
  // The answer echoes user 9 from the request although the table still holds user 8. The answer to
  // a level 2 update is therefore no evidence of the stored rights.
  EXPECT_EQ((*renamed->users)[0].user_id, 9u);
  EXPECT_EQ(f.scalar("SELECT user_id FROM users_rights"), 8);

  // A new package: the old files and the parked one go; a lower minor version is refused.
  auto lower = f.upload(owner, {{"version", "1.1.0"}});
  // The stored package is 1.2.3, so 1.1.0 falls from minor 2 to minor 1 and is refused.
  auto refused = f.uc->Update(f.as(owner), id, {.Name = "Bars 3", .StoragePath = lower});
  ASSERT_FALSE(refused);
  EXPECT_EQ(se::find_service_error(refused.error())->Message, "invalid minor version");
  auto parked = f.upload(owner, {{"version", "1.3.0"}}, "bars-2.zip");
  auto replaced = f.uc->Update(f.as(owner), id, {.Name = "Bars 3", .StoragePath = parked});
  ASSERT_TRUE(replaced) << replaced.error().what();
  // The old folder, the old archive and the parked file are removed in the background, so the
  // storage checks have to wait for it.
  f.settle();
  EXPECT_EQ(replaced->file_name, "bars-2.zip");
  EXPECT_FALSE(f.manager.stored().contains(stored_path));
  EXPECT_FALSE(f.manager.stored().contains(made->zip_path));
  EXPECT_TRUE(f.manager.stored().contains(replaced->path));
  EXPECT_FALSE(fs::exists(fs::path(f.tmp->root()) / parked));
}

TEST(ComponentUseCase, SystemComponentsInListsUpdatesAndDeletes) {
  Components f;
  write_package(fs::path(f.system_dir) / "bars.zip", {{"label", {{"en", "Bars"}}}, {"version", "1.0.0"}});
  ASSERT_TRUE(f.uc->CreateDefaultComponent(f.system(), (fs::path(f.system_dir) / "bars.zip").string()));
  // Just one system component exists at this point, so the flag alone identifies its row.
  const auto sys_id = static_cast<std::uint64_t>(f.scalar("SELECT id FROM component WHERE is_default_component"));
  // This name and "500 off" are chosen for the search below: both contain "0" followed by more
  // text, but just this one contains the literal "0%_".
  auto mine = f.uc->Create(f.as(user(7)), {.Name = "50%_off", .StoragePath = f.upload(user(7), kConfig)});
  ASSERT_TRUE(mine);
  ASSERT_TRUE(f.uc->Create(f.as(user(8)), {.Name = "500 off", .StoragePath = f.upload(user(8), kConfig)}));

  // User 8's component is left out for user 7, hence 2 and not 3. The system component has no
  // owner, so the page lists a single one.
  auto page = f.uc->List(f.as(user(7)), {});
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(page->Total, 2);  // the own one and the system one
  ASSERT_EQ(page->Components.size(), 2u);
  EXPECT_EQ(page->Components[0].id, mine->id);  // newest first
  // A system component is listed with level 0, and Get refuses it to the same user further down.
  // Being listed does not imply being readable.
  EXPECT_EQ(page->Components[1].access_right, 0);
  EXPECT_EQ(page->Owners.size(), 1u);
  // If % and _ worked as SQL wildcards, "500 off" would match too and the total would be 2. The
  // super user sees all three components, so the single hit is due to the search alone.
  auto found = f.uc->List(f.as(super_user(1)), {.Search = "0%_"});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->Total, 1);
  EXPECT_EQ(found->Components[0].name, "50%_off");
  EXPECT_FALSE(f.uc->Get(f.as(user(7)), sys_id));

  // Only a super user changes a system component, without rights; a new package makes it ordinary.
  auto by_user = f.uc->Update(f.as(user(7)), sys_id, {.Name = "x", .StoragePath = "y"});
  ASSERT_FALSE(by_user);
  EXPECT_EQ(se::find_service_error(by_user.error())->Message, "");  // no level comes first
  // The path "y" is no parked package either, so this message also shows that the rights are
  // refused before the package is checked.
  auto with_rights = f.uc->Update(f.as(super_user(1)), sys_id,
                                  {.Name = "Bars", .StoragePath = "y", .Users = {{.user_id = 8, .access_right = 1}}});
  ASSERT_FALSE(with_rights);
  EXPECT_EQ(
      error_json(with_rights.error()),
      R"({"code":"bad request","httpCode":400,"title":"Bad request","message":"rights can be granted only to not default component"})");

  // Mixed deletes: refused for a user, nothing deleted.
  auto mixed = f.uc->Delete(f.as(user(7)), {mine->id, sys_id});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(se::find_service_error(mixed.error())->Message, "only superuser can delete default components");
  // For an ordinary user an unknown id counts as one without access and refuses the whole request,
  // including the component the user owns. All three rows remain.
  auto missing = f.uc->Delete(f.as(user(7)), {mine->id, 999});
  ASSERT_FALSE(missing);
  EXPECT_EQ(se::find_service_error(missing.error())->Message, "no access rights");
  EXPECT_EQ(f.scalar("SELECT count(*) FROM component"), 3);

  // Going from 1.0.0 to 1.0.1 is an allowed version step. The replaced package is no longer the
  // system one, so both the flag and the reference to the system key are cleared.
  auto ordinary = f.uc->Update(f.as(super_user(1)), sys_id,
                               {.Name = "Bars", .StoragePath = f.upload(super_user(1), {{"version", "1.0.1"}})});
  ASSERT_TRUE(ordinary) << ordinary.error().what();
  EXPECT_FALSE(ordinary->is_default_component);
  EXPECT_FALSE(ordinary->default_component_ref);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM component WHERE is_default_component"), 0);

  // A super user's delete passes over the unknown id 999 and removes the other one, leaving 3 - 1
  // = 2 rows.
  ASSERT_TRUE(f.uc->Delete(f.as(super_user(1)), {mine->id, 999}));
  f.settle();
  EXPECT_EQ(f.scalar("SELECT count(*) FROM component"), 2);
  EXPECT_FALSE(f.manager.stored().contains(mine->path));
}

// Collects each audit entry as one string of its name and parameters. Entries arrive from
// background tasks while the test thread reads, so both sides take the mutex, and taken() hands
// out a copy.
struct AuditCapture : ::tools::logging::Hook {
  std::vector<::tools::logging::Level> levels() const override { return {::tools::logging::Level::Audit}; }
  ::tools::platform::Status fire(::tools::logging::Entry& e) override {
    std::lock_guard lk(m);
    records.push_back(e.data["name"].get<std::string>() + " " + e.data["params"].dump());
    return {};
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(m);
    return records;
  }
  std::mutex m;
  std::vector<std::string> records;
};

// Create, edit and delete write one record each with the id and the (new) name; the upload writes none.
TEST(ComponentUseCase, AuditRecords) {
  Components f;
  auto capture = std::make_shared<AuditCapture>();
  auto logger = ::tools::logging::user_logger::NewUserLogger("dashboard", 0, "1", {capture});
  ASSERT_TRUE(logger);
  // The context is put together by hand because the capturing logger has to travel in it along
  // with the user; the use case finds both there.
  const auto audited =
      UserContext::New(::tools::user_context::WithUserLogger(f.ctx, *logger),
                       {::tools::user_context::WithUserInfo(std::make_shared<UserAccessInfo>(user(7)))});
  const auto parked = f.upload(user(7), kConfig);
  auto c = f.uc->Create(audited, {.Name = "Bars", .StoragePath = parked});
  ASSERT_TRUE(c);
  f.settle();  // each record is written by a background task of its operation
  // Passing the component's current path keeps the package, so this is a pure rename. The edit
  // record must carry the new name, "Lines".
  ASSERT_TRUE(f.uc->Update(audited, c->id, {.Name = "Lines", .StoragePath = c->path}));
  f.settle();
  ASSERT_TRUE(f.uc->Delete(audited, {c->id}));
  f.settle();
  const std::string id = std::to_string(c->id);
  auto params = [&](const std::string& name) {
    // The id is recorded as a string, not a number, and the id parameter comes before the name.
    // The comparison is on the dumped text, so both matter.
    return nlohmann::json::array({{{"Name", "id"}, {"Value", id}}, {{"Name", "name"}, {"Value", name}}}).dump();
  };
  EXPECT_EQ(capture->taken(),
            (std::vector<std::string>{"ComponentCreate " + params("Bars"), "ComponentEdit " + params("Lines"),
                                      "ComponentDelete " + params("Lines")}));
}

// ---- system components

TEST(SystemComponents, NamesUpdatesAndRestores) {
  Components f;
  // The archive's name without ".zip" becomes the system key. Calling this again with the same key
  // prepares the next version of that package.
  auto pkg = [&](const std::string& key, const nlohmann::json& config) {
    return write_package(fs::path(f.system_dir) / (key + ".zip"), config);
  };
  // An ordinary component occupies "Taken", so the packages with that label have to move on to a
  // numbered name.
  f.exec("INSERT INTO component (name, search, create_date, update_date) VALUES ('Taken', 'taken', now(), now())");
  // The rows depend on their order. A Russian label wins over an English one and its key matches
  // in any case; without labels the system key is the name. A taken name gets the first free
  // number: "Taken" exists, so taken1 becomes "Taken (1)" and taken2 "Taken (2)". "English" is
  // held by the package installed before the loop.
  struct Named {
    std::string key;
    nlohmann::json label;
    std::string name;
  } named[] = {
      {"ru-pkg", {{"en", "English"}, {"ru", "Русский"}}, "Русский"},
      {"upper", {{"RU", "Верхний"}}, "Верхний"},
      {"en-pkg", {{"en", "English"}}, "English (1)"},  // "English" is free, see below
      {"bare", nlohmann::json::object(), "bare"},
      {"taken1", {{"en", "Taken"}}, "Taken (1)"},
      {"taken2", {{"en", "Taken"}}, "Taken (2)"},
  };
  // The first package takes "English" through its "en" label being chosen over nothing else.
  ASSERT_TRUE(f.uc->CreateDefaultComponent(f.system(), pkg("first", {{"label", {{"en", "English"}}}})));
  for (const auto& n : named) {
    ASSERT_TRUE(f.uc->CreateDefaultComponent(f.system(), pkg(n.key, {{"label", n.label}, {"version", "1.2.3"}})))
        << n.key;
    // The lookup answers a result holding an optional, so both the call and the presence of a row
    // are checked.
    auto c = f.repos.components->GetBySystemKey(f.system(), n.key);
    ASSERT_TRUE(c && *c) << n.key;
    EXPECT_EQ((*c)->name, n.name) << n.key;
    EXPECT_EQ((*c)->file_name, n.key + ".zip");
    EXPECT_FALSE((*c)->owner_id);
  }
  // A key with a reference row is refused and writes nothing.
  EXPECT_FALSE(f.uc->CreateDefaultComponent(f.system(), pkg("bare", {{"version", "1.2.3"}})));
  EXPECT_EQ(f.scalar("SELECT count(*) FROM component WHERE default_component_ref = 'bare'"), 1);

  // Updates of "bare" (1.2.3), one widget on it.
  auto bare = **f.repos.components->GetBySystemKey(f.system(), "bare");
  f.exec("INSERT INTO widget (id, name, component_id) VALUES (1, 'w', " + std::to_string(bare.id) + ")");
  // Each step builds on the last, since a successful update changes bare in place. Equal 1.2.3 is
  // skipped; 1.2.1 replaces it, as a lower patch number is allowed. Then 1.1.9 is compared with
  // 1.2.1 and fails on the minor number, and 2.0.0 fails on the major.
  struct Step {
    std::string version;
    std::string error;
    bool replaced;
  } steps[] = {{"1.2.3", "", false},
               {"1.2.1", "", true},
               {"1.1.9", "invalid minor version", false},
               {"2.0.0", "invalid major version", false}};
  for (const auto& s : steps) {
    const auto before = bare;
    f.settle();
    // Clears the flag so that the count below reflects this step alone; otherwise a mark from an
    // earlier replacement would remain.
    f.exec("UPDATE widget SET component_changed = false");
    auto r = f.uc->UpdateDefaultComponent(f.system(), bare, pkg("bare", {{"version", s.version}}));
    f.settle();
    if (!s.error.empty()) {
      ASSERT_FALSE(r) << s.version;
      EXPECT_NE(r.error().what().find(s.error), std::string::npos) << r.error().what();
      continue;
    }
    ASSERT_TRUE(r) << s.version << ": " << r.error().what();
    EXPECT_EQ(f.scalar("SELECT count(*) FROM widget WHERE component_changed"), s.replaced ? 1 : 0) << s.version;
    EXPECT_EQ(bare.path != before.path, s.replaced) << s.version;
    // A replacement deletes both the old folder and the old archive but keeps the component's
    // name, whatever the new package is labelled.
    if (s.replaced) {
      EXPECT_FALSE(f.manager.stored().contains(before.path));
      EXPECT_FALSE(f.manager.stored().contains(before.zip_path));
      EXPECT_EQ(bare.name, before.name);
    }
  }
  EXPECT_NE(f.log.text().find("bare version not changed, skipping update"), std::string::npos);

  // Restores.
  EXPECT_TRUE(f.uc->RestoreDefaultComponent(f.system(), "bare", 0));  // exists: nothing happens
  EXPECT_NE(f.log.text().find("Default component bare exists"), std::string::npos);
  // Without an archive in the packages folder the restore must fail before it uploads anything, so
  // the number of storage calls stays the same.
  const auto posts = f.manager.storage_calls().size();
  EXPECT_FALSE(f.uc->RestoreDefaultComponent(f.system(), "no-archive", 0));
  EXPECT_EQ(f.manager.storage_calls().size(), posts);
  // Never installed: the insert fails on the reference and the stored files go.
  pkg("never", {{"version", "1.0.0"}});
  // Snapshot for the failed restore below. Its files are removed in the background, so the sets
  // are compared after settle.
  const auto stored = f.manager.stored();
  EXPECT_FALSE(f.uc->RestoreDefaultComponent(f.system(), "never", 0));
  f.settle();
  EXPECT_EQ(f.manager.stored(), stored);
  // Deleted by a super user, restored as a new row; then overwriting an ordinary component.
  ASSERT_TRUE(f.uc->Delete(f.as(super_user(1)), {bare.id}));
  // Id 0 asks for a new row. This works after the delete because the key's reference row is still
  // there, unlike for "never".
  ASSERT_TRUE(f.uc->RestoreDefaultComponent(f.system(), "bare", 0));
  // A restored row has an empty file name, while a first installation stores the key with ".zip".
  EXPECT_EQ(f.scalar("SELECT count(*) FROM component WHERE default_component_ref = 'bare' AND file_name = ''"), 1);
  auto mine = f.uc->Create(
      f.as(user(7)),
      {.Name = "Mine", .StoragePath = f.upload(user(7), kConfig), .Users = {{.user_id = 8, .access_right = 1}}});
  ASSERT_TRUE(mine);
  // The component of "upper" has to go first: a restore does nothing while a component with that
  // key exists.
  ASSERT_TRUE(f.uc->Delete(
      f.as(super_user(1)),
      {static_cast<std::uint64_t>(f.scalar("SELECT id FROM component WHERE default_component_ref = 'upper'"))}));
  // A non-zero id turns that existing component into the system one. It keeps its name and owner,
  // but its rights rows are removed, in line with the rule that rights are granted only on
  // ordinary components.
  ASSERT_TRUE(f.uc->RestoreDefaultComponent(f.system(), "upper", mine->id));
  auto over = f.repos.components->GetByID(f.system(), mine->id);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->name, "Mine");
  EXPECT_TRUE(over->is_default_component);
  EXPECT_EQ(over->default_component_ref, "upper");
  EXPECT_EQ(over->owner_id, 7u);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM users_rights"), 0);
}

}  // namespace
}  // namespace dashboard::internal::use_cases::component_use_case
