#include "common/backend/tools/logging/system-logger/system_logger.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/backend/tools/logging/trace_context.hpp"
#include "common/backend/tools/logging/writers.hpp"

namespace tools::logging::system_logger {
namespace {

struct FailingWriter : Writer {
  Status write(std::string_view) override { return tools::platform::fail("disk full"); }
};

TEST(SystemLogger, FileLineLayoutTraceIdAndLevels) {
  auto file = std::make_shared<MemoryWriter>();
  auto out = std::make_shared<MemoryWriter>();
  auto log = NewSystemLogger(
      "manager", 42, "1.0.0",
      {std::make_shared<WriterHook>(file, all_levels()), std::make_shared<WriterHook>(out, all_levels())});
  SpanContext span = SpanContext::child_of(nullptr);
  Ctx traced = Ctx().with_value(std::make_shared<SpanContext>(span));

  log->with_ctx(traced).with_field("table", "a b").with_field("path", "a.b/c_d+e").info("hello world");
  log->with_ctx(Ctx()).info("no span");
  log->info("no context");
  log->debug("dropped");
  log->trace("dropped");
  log->log(Level::Audit, "never here");

  auto lines = file->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(out->lines(), lines);
  const std::string ts = R"(time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(ts +
                                                    R"( logLevel=info message="hello world" Datetime=\d{13})"
                                                    R"( instanceID=42 path=a.b/c_d\+e serviceName=manager)"
                                                    R"( serviceVersion=1.0.0 table="a b" traceId=)" +
                                                    span.trace_id_hex())))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" traceId=00000000000000000000000000000000")) << lines[1];
  EXPECT_EQ(lines[2].find("traceId"), std::string::npos) << lines[2];
}

TEST(SystemLogger, LinesMadeOnTheAsyncWritersThreadMatchTheCallersAndKeepTheirPlace) {
  auto file = std::make_shared<MemoryWriter>();
  auto async = std::make_shared<AsyncWriter>(std::vector<std::shared_ptr<Writer>>{file});
  auto out = std::make_shared<MemoryWriter>();
  // The async hook formats on its thread; the second hook, after it, formats here and sees the fields the
  // first one's formatter left on the entry.
  auto log = NewSystemLogger(
      "manager", 7, "1.0.0",
      {std::make_shared<WriterHook>(async, all_levels()), std::make_shared<WriterHook>(out, all_levels())});
  Ctx traced = Ctx().with_value(std::make_shared<SpanContext>(SpanContext::child_of(nullptr)));
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    if (i % 3 == 0) {
      const std::string raw = fmt::format("raw {}\n", i);
      ASSERT_TRUE(async->write(raw));
      expected += raw;
      continue;
    }
    const std::size_t before = out->text().size();
    log->with_ctx(i % 2 ? traced : Ctx()).with_field("n", i).info(fmt::format("line {}", i));
    expected += out->text().substr(before);
  }
  async->flush();
  EXPECT_EQ(file->text(), expected);
}

TEST(SystemLogger, FailingHookStopsLaterHooksAndTheCallerNeverSeesIt) {
  auto out = std::make_shared<MemoryWriter>();
  auto log = NewSystemLogger("manager", 0, "1.0.0",
                             {std::make_shared<WriterHook>(std::make_shared<FailingWriter>(), all_levels()),
                              std::make_shared<WriterHook>(out, all_levels())});
  ::testing::internal::CaptureStderr();
  log->error("lost line");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to fire hook: disk full\n");
  EXPECT_EQ(out->text(), "");
}

TEST(SystemLogger, JsonFormHasNoTimeKeyAndEscapes) {
  auto out = std::make_shared<MemoryWriter>();
  auto log = NewSystemLogger("dashboard", 7, "2", {std::make_shared<WriterHook>(out, all_levels())}, Form::JSON);
  log->warn("<a & b>");
  auto j = nlohmann::json::parse(out->text());
  EXPECT_EQ(j["logLevel"], "warning");
  EXPECT_EQ(j["message"], "<a & b>");
  EXPECT_FALSE(j.contains("time"));
  EXPECT_TRUE(j["Datetime"].is_number_integer());
  EXPECT_NE(out->text().find(R"("message":"\u003ca \u0026 b\u003e")"), std::string::npos) << out->text();
}

TEST(SystemLogger, SecretsNeverReachTheLine) {
  auto out = std::make_shared<MemoryWriter>();
  auto log = NewSystemLogger("manager", 0, "1", {std::make_shared<WriterHook>(out, all_levels())});
  log->with_fields({{"password", "hunter2"}, {"Module-Token", "abc"}, {"shared_secret_key", "s3"}})
      .info("dial amqp://guest:hunter2@127.0.0.1:5672/ failed");
  std::string line = out->text();
  for (auto secret : {"hunter2", "abc", "s3"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_NE(line.find("amqp://guest:***@127.0.0.1:5672/"), std::string::npos) << line;
}

}  // namespace
}  // namespace tools::logging::system_logger
