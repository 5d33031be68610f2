#include "common/backend/tools/logging/logger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/backend/tools/logging/json_formatter.hpp"
#include "common/backend/tools/logging/text_formatter.hpp"
#include "common/backend/tools/logging/writers.hpp"

namespace tools::logging {
namespace {

struct Capture {
  std::shared_ptr<Logger> log = new_logger();
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
  Capture() {
    auto f = std::make_shared<TextFormatter>();
    f->disable_timestamp = true;
    log->set_formatter(f);
    log->set_output(out);
  }
};

TEST(TextFormatter, QuotesOnlyWhatNeedsIt) {
  struct Case {
    nlohmann::json value;
    std::string text;
  } cases[] = {
      {"a b", "\"a b\""},
      {"a.b/c_d+e", "a.b/c_d+e"},
      {"user@host^x-1", "user@host^x-1"},
      {"", ""},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"l1\nl2\t\x01\x7f", R"("l1\nl2\t\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"k=v", "\"k=v\""},
      {42, "42"},
      {-1.5, "-1.5"},
      {true, "true"},
      {nullptr, "\"<nil>\""},
      {nlohmann::json::array({"a", 1}), "\"[a 1]\""},
  };
  for (auto& c : cases) {
    Capture cap;
    cap.log->with_field("v", c.value).info("");
    EXPECT_EQ(cap.out->text(), "level=info v=" + c.text + "\n") << c.value.dump();
  }
}

TEST(TextFormatter, FixedKeysFirstFieldsSortedAndClashesPrefixed) {
  Capture cap;
  cap.log->with_fields({{"zeta", 1}, {"alpha", "x"}, {"msg", "clash"}, {"level", 3}}).warn("hello world");
  EXPECT_EQ(cap.out->text(), "level=warning msg=\"hello world\" alpha=x fields.level=3 fields.msg=clash zeta=1\n");

  // Renamed fixed keys clash under their new names.
  auto f = std::make_shared<TextFormatter>();
  f->field_map = {"time", "logLevel", "message"};
  f->timestamp_format = "%Y-%m-%d %H:%M:%S";
  Entry e;
  e.time = std::chrono::system_clock::now();
  e.message = "m";
  e.data = {{"message", "x"}, {"msg", "kept"}};
  auto line = f->format(e);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("time=\"")) << *line;
  EXPECT_NE(line->find("\" logLevel=info message=m fields.message=x msg=kept\n"), std::string::npos) << *line;
}

TEST(TimeFormat, LayoutsAndOffsets) {
  auto t = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(7) + std::chrono::minutes(8) +
           std::chrono::seconds(9) + std::chrono::milliseconds(12);
  EXPECT_EQ(format_time(t, "%Y-%m-%dT%H-%M-%S.%f", true), "2024-03-05T07-08-09.012");
  EXPECT_EQ(format_time(t, "%Y-%m-%dT%H:%M:%S%Ez", true), "2024-03-05T07:08:09Z");
}

TEST(JSONFormatter, EscapesAndSortsAndFailsOnBadValues) {
  JSONFormatter f;
  f.disable_timestamp = true;
  Entry e;
  e.level = Level::Error;
  e.message = "<b>&";
  e.data = {{"b", 1}, {"a", "x"}, {"level", "clash"}};
  auto s = f.format(e);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"a":"x","b":1,"fields.level":"clash","level":"error","msg":"\u003cb\u003e\u0026"})"
                "\n");

  e.data = {{"x", std::nan("")}};
  auto bad = f.format(e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "failed to marshal fields to JSON, json: unsupported value: NaN");
}

struct RecordingHook : Hook {
  std::vector<Level> lv;
  std::vector<std::string>* trail;
  std::string name;
  bool fail = false;
  RecordingHook(std::vector<Level> l, std::vector<std::string>* t, std::string n, bool f = false)
      : lv(std::move(l)), trail(t), name(std::move(n)), fail(f) {}
  std::vector<Level> levels() const override { return lv; }
  Status fire(Entry& e) override {
    trail->push_back(name + ":" + e.message);
    e.data["seen_by_" + name] = true;
    if (fail) return tools::platform::fail("boom");
    return {};
  }
};

TEST(Logger, LevelsHooksInOrderAndFirstFailureStopsChain) {
  Capture cap;
  std::vector<std::string> trail;
  cap.log->add_hook(std::make_shared<RecordingHook>(all_levels(), &trail, "a"));
  cap.log->add_hook(std::make_shared<RecordingHook>(std::vector<Level>{Level::Error}, &trail, "b", true));
  cap.log->add_hook(std::make_shared<RecordingHook>(all_levels(), &trail, "c"));
  cap.log->add_hook(std::make_shared<RecordingHook>(std::vector<Level>{Level::Audit}, &trail, "audit"));

  cap.log->debug("dropped");  // level info drops debug
  cap.log->info("one");
  testing::internal::CaptureStderr();
  cap.log->error("two");
  std::string err = testing::internal::GetCapturedStderr();
  cap.log->log(Level::Audit, "three");  // above the logger's level

  EXPECT_EQ(trail, (std::vector<std::string>{"a:one", "c:one", "a:two", "b:two"}));
  EXPECT_EQ(err, "Failed to fire hook: boom\n");
  // The output still gets the entry, with what the hooks added.
  EXPECT_EQ(cap.out->lines(), (std::vector<std::string>{"level=info msg=one seen_by_a=true seen_by_c=true",
                                                        "level=error msg=two seen_by_a=true seen_by_b=true"}));

  cap.log->set_level(Level::Audit);
  cap.log->log(Level::Audit, "four");
  EXPECT_EQ(trail.back(), "audit:four");
}

// An attached hook sees entries until it is released, moved or destroyed; a move keeps one attachment, and
// releasing drops the holder's reference, so the hook ends when nothing else holds it.
TEST(Logger, AttachedHookLeavesTheLoggerWhenReleasedOrDestroyed) {
  Capture cap;
  std::vector<std::string> trail;
  auto hook = std::make_shared<RecordingHook>(all_levels(), &trail, "h");
  std::weak_ptr<RecordingHook> alive = hook;
  {
    AttachedHook<RecordingHook> first(cap.log, std::move(hook));
    cap.log->info("one");
    AttachedHook<RecordingHook> second = std::move(first);
    EXPECT_FALSE(first);
    cap.log->info("two");
    first.release();  // empty: nothing to take out
    cap.log->info("three");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "h");
  }
  cap.log->info("four");
  EXPECT_EQ(trail, (std::vector<std::string>{"h:one", "h:two", "h:three"}));
  EXPECT_TRUE(alive.expired());

  AttachedHook<> held(cap.log, std::make_shared<RecordingHook>(all_levels(), &trail, "g"));
  held.release();
  cap.log->info("five");
  EXPECT_EQ(trail.size(), 3u);
}

TEST(Logger, DerivedEntriesCopyFieldsAndFatalPanic) {
  Capture cap;
  auto base = cap.log->with_field("svc", "m");
  auto child = base.with_field("k", 1).with_error(Error("cause").wrap("outer"));
  base.info("base");
  child.info("child");
  EXPECT_EQ(cap.out->lines(), (std::vector<std::string>{"level=info msg=base svc=m",
                                                        "level=info msg=child error=\"outer: cause\" k=1 svc=m"}));
  int code = -1;
  cap.log->set_exit_func([&](int c) { code = c; });
  cap.log->fatalf("bye {}", 1);
  EXPECT_EQ(code, 1);
  EXPECT_THROW(cap.log->panic("p"), PanicException);
  EXPECT_EQ(cap.out->lines().back(), "level=panic msg=p");
  EXPECT_FALSE(level_from_number(7));
  EXPECT_EQ(*level_from_number(9), Level::Audit);
  EXPECT_EQ(*parse_level("WARN"), Level::Warn);
}

}  // namespace
}  // namespace tools::logging

namespace {
// Records each write it is handed; fails while told to.
struct Recording : tools::logging::Writer {
  std::mutex m;
  std::vector<std::string> writes;
  bool failing = false;
  tools::logging::Status write(std::string_view b) override {
    std::lock_guard l(m);
    if (failing) return tools::platform::fail("disk full");
    writes.emplace_back(b);
    return {};
  }
  std::string text() {
    std::lock_guard l(m);
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
};
}  // namespace

TEST(AsyncWriter, EveryLineReachesEveryOutputInOrderInBoundedBatches) {
  auto a = std::make_shared<Recording>(), b = std::make_shared<Recording>();
  std::vector<std::string> lines(3, "");
  {
    tools::logging::AsyncWriter out({a, b}, {.max_batch_bytes = 64, .max_queued_bytes = 256});
    // Four writers at once, each line numbered per writer; a long line goes alone.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([&out, w] {
        for (int i = 0; i < 500; ++i) ASSERT_TRUE(out.write(fmt::format("w{} {:04}\n", w, i)));
      });
    writers.clear();
    ASSERT_TRUE(out.write(std::string(300, 'x') + "\n"));
    out.flush();
    EXPECT_EQ(a->text().size(), 4u * 500 * 8 + 301) << "everything written by flush()";
    ASSERT_TRUE(out.write("last\n"));  // written by the destructor
  }
  EXPECT_EQ(a->text(), b->text());
  std::vector<int> next(4, 0);
  std::istringstream in(a->text());
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("w")) {
      const int w = line[1] - '0';
      EXPECT_EQ(std::stoi(line.substr(3)), next[w]++) << "a writer's lines keep their order";
    }
  }
  EXPECT_EQ(next, std::vector<int>(4, 500));
  EXPECT_TRUE(a->text().ends_with(std::string(300, 'x') + "\nlast\n"));
  for (const auto& w : a->writes) {
    EXPECT_TRUE(w.ends_with("\n")) << "batches end at a write's end";
    if (w.size() > 64) {
      EXPECT_EQ(w.size(), 301u) << "only a longer write goes over the batch bound";
    }
  }
}

TEST(AsyncWriter, AFailingOutputIsReportedAndTheOthersStillWrite) {
  auto bad = std::make_shared<Recording>(), good = std::make_shared<Recording>();
  bad->failing = true;
  ::testing::internal::CaptureStderr();
  {
    tools::logging::AsyncWriter out({bad, good});
    ASSERT_TRUE(out.write("one\n"));
    out.flush();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to write to log, disk full"), std::string::npos) << err;
  EXPECT_EQ(good->text(), "one\n");
}
