// The column type converters over 1,000,000 values each, next to plain loops doing the same work by hand,
// in the same run:
//
//   TextToDateTime        "dd.mm.yyyy" texts to date-time values through the converter and the layout
//                         "%d.%m.%Y" that ConvertLayoutDataToString makes of day, month and year units
//   TextToDateTimeRef     std::from_chars on the fixed positions, days from the civil date (the reference)
//   NumberToText          numbers to their default text through the converter
//   NumberToTextRef       std::to_chars of each number into a string (the reference)
//
// Printed: each converter's values per second over its reference's (target >= 0.5).

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/backend/tools/testing/bench_rates.hpp"
#include "manager/backend/internal/services/column-service/converters.hpp"
#include "manager/backend/internal/services/column-service/layout.hpp"

namespace {

namespace cc = ::cache_connector::common;
namespace cs = ::manager::internal::services::column_service;

constexpr std::size_t kValues = 1'000'000;

// Built on the first call and kept for the whole run, so both text benchmarks read the same
// values.
const std::vector<cc::Value>& date_texts() {
  static const std::vector<cc::Value> texts = [] {
    std::vector<cc::Value> out;
    out.reserve(kValues);
    // Days stop at 28, so each text is a real date in whatever month it falls. For i = 30 the day
    // is 1 + 2, the month 1 + 1 and the year 2000: "03.02.2000".
    for (std::size_t i = 0; i < kValues; ++i)
      out.emplace_back(fmt::format("{:02}.{:02}.{:04}", 1 + i % 28, 1 + i / 28 % 12, 1970 + i % 80));
    return out;
  }();
  return texts;
}

const std::vector<cc::Value>& numbers() {
  static const std::vector<cc::Value> values = [] {
    std::vector<cc::Value> out;
    out.reserve(kValues);
    // Every fourth value is whole and the others carry a fraction, so both shapes of text are
    // measured: i = 4 gives 4, i = 1 gives -999.63.
    for (std::size_t i = 0; i < kValues; ++i)
      out.emplace_back(i % 4 == 0 ? static_cast<double>(i) : static_cast<double>(i) * 0.37 - 1000.0);
    return out;
  }();
  return values;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  // January and February count to the year before, which puts the leap day at the end of the
  // shifted year.
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are moved down by 399 first: year -1
  // gives era -1, not 0.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11; the -3 relies on unsigned wrap-around. For
  // 1970-01-01 the shifted year is 1969, era 4, yoe 369, doy 306 and doe 135080, so the result is
  // 584388 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void BM_TextToDateTime(benchmark::State& state) {
  // The layout and the converter are made once, outside the timed loop, so only the conversions
  // count.
  const auto layout =
      *cs::ConvertLayoutDataToString({{"day", "m", ".", false}, {"month", "m", ".", false}, {"year", "xl", "", false}});
  const auto convert = *cs::GetTypeConverter(cc::ColumnType::Text, cc::ColumnType::DateTime);
  const auto& in = date_texts();
  for (auto _ : state) {
    std::size_t nulls = 0;
    for (const auto& v : in) {
      auto out = convert(v, layout);
      // Nulls are counted rather than tested one by one, which keeps the inner loop short; a
      // single one marks the run as failed after the pass.
      nulls += out.is_null();
      benchmark::DoNotOptimize(out);
    }
    if (nulls) state.SkipWithError("a text did not convert");
  }
  // Items are values, not passes, which makes the reported rate comparable between a converter and
  // its reference.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_TextToDateTimeRef(benchmark::State& state) {
  const auto& in = date_texts();
  for (auto _ : state) {
    for (const auto& v : in) {
      const std::string& s = v.get<std::string>();
      int d = 0, m = 0, y = 0;
      const char* p = s.data();
      auto a = std::from_chars(p, p + 2, d);
      auto b = std::from_chars(p + 3, p + 5, m);
      auto c = std::from_chars(p + 6, p + 10, y);
      if (a.ec != std::errc() || b.ec != std::errc() || c.ec != std::errc() || s.size() != 10 || p[2] != '.' ||
          p[5] != '.' || m < 1 || m > 12 || d < 1 || d > 31) {
        state.SkipWithError("a text did not parse");
        break;
      }
      // Midnight UTC of the day, in seconds since the epoch, with no nanoseconds.
      cc::Value out{cc::TimeValue{days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400, 0}};
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_NumberToText(benchmark::State& state) {
  const auto convert = *cs::GetTypeConverter(cc::ColumnType::Number, cc::ColumnType::Text);
  const auto& in = numbers();
  for (auto _ : state) {
    for (const auto& v : in) {
      // The converter for this pair ignores its layout, so an empty one will do.
      auto out = convert(v, "");
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_NumberToTextRef(benchmark::State& state) {
  const auto& in = numbers();
  for (auto _ : state) {
    for (const auto& v : in) {
      // The shortest text that reads back as the same double needs at most 24 characters. The form
      // can differ from the converter's: 1234567 stays "1234567" here, while NumberText gives
      // "1.234567e+06".
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
      cc::Value out{std::string(buf, r.ptr)};
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_TextToDateTime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextToDateTimeRef)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumberToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumberToTextRef)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Both inputs are filled before any benchmark starts.
  date_texts();
  numbers();
  benchmark::Initialize(&argc, argv);
  tools::testing::RateReporter rates;
  benchmark::RunSpecifiedBenchmarks(&rates);
  benchmark::Shutdown();
  // The names must match the functions registered above, so renaming a benchmark means changing
  // its string here too.
  std::printf("text to date-time / from_chars loop: %.3f (target >= 0.5)\n",
              rates.ratio("BM_TextToDateTime", "BM_TextToDateTimeRef"));
  std::printf("number to text / to_chars loop: %.3f (target >= 0.5)\n",
              rates.ratio("BM_NumberToText", "BM_NumberToTextRef"));
  // The targets are only printed; a lower ratio doesn't change the exit code.
  return 0;
}
