// Image exports against a renderer stand-in that answers drawn pictures; PDF pages read back by pdfinfo.
#include "dashboard/backend/internal/services/export-service/image_export.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"

namespace dashboard::internal::services::export_service {
namespace {

namespace rc = tools::remote::renderer_client;
using tools::platform::Ctx;
using tools::platform::Result;

// Encodes a solid grey RGB picture with libpng's simplified API in two passes. The first write has
// no buffer and only stores the needed length in size; the second fills a string of that length.
std::string png_of(int width, int height) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(width);
  img.height = static_cast<png_uint_32>(height);
  img.format = PNG_FORMAT_RGB;
  // Three bytes per pixel, so 960 x 540 takes 1,555,200 bytes. The row stride of 0 passed below
  // tells libpng that the rows follow each other without padding.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 200);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr));
  // The second call sets size to the bytes really written, so the string is cut to it and carries
  // no tail after the picture.
  out.resize(size);
  return out;
}

// Stands in for the renderer client: it keeps each image request for the tests to inspect and
// answers with `picture`, or with an error while `fails` is set. Tests change both fields between
// exports to steer the next answer.
struct Renderer : rc::RendererHTTPClient {
  Result<std::unique_ptr<std::istream>> RenderImage(const Ctx&, const rc::RenderRequest& r) override {
    std::lock_guard l(m);
    // Recorded before the failure check, so a refused request is counted too.
    requests.push_back(r);
    if (fails) return tools::platform::fail("render-file: 500");
    // The stream owns a copy of the bytes; changing `picture` later does not touch a stream
    // already handed out.
    return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(picture));
  }
  // The interface demands it. It answers with an error, so an image export that took this path
  // would show up as a failed test.
  Result<std::unique_ptr<std::istream>> RenderZip(const Ctx&, const std::vector<rc::RenderRequest>&) override {
    return tools::platform::fail("not here");
  }
  std::mutex m;
  std::vector<rc::RenderRequest> requests;
  std::string picture = png_of(960, 540);
  bool fails = false;
};

struct ImageExport : ::testing::Test {
  std::string read(std::istream& s) { return {std::istreambuf_iterator<char>(s), std::istreambuf_iterator<char>()}; }
  // pdfinfo's "Pages:" and "Page size:" lines.
  std::string page_of(const std::string& pdf) {
    // The temporary file stream closes at the end of this statement, so pdfinfo finds the whole
    // document on disk. The file stays there for picture_of, which must therefore be called after
    // page_of.
    std::ofstream(dir.path() / "x.pdf", std::ios::binary) << pdf;
    auto e = tools::testing::run_to_end({"/usr/bin/pdfinfo", (dir.path() / "x.pdf").string()}, {}, dir.path());
    EXPECT_EQ(e.status, 0) << e.err;
    std::string out;
    std::istringstream lines(e.out);
    // Keeps pdfinfo's own order, page count first. "Pages: 1" and "Page size: 720 x 405 pts"
    // become "1;720x405pts;" once the spaces are gone.
    for (std::string l; std::getline(lines, l);)
      if (l.starts_with("Page size:") || l.starts_with("Pages:")) out += l.substr(l.find(':') + 1) + ";";
    std::erase(out, ' ');
    return out;
  }
  // pdfimages' width, height and horizontal and vertical pixels per inch of the one picture.
  std::string picture_of() {
    auto e =
        tools::testing::run_to_end({"/usr/bin/pdfimages", "-list", (dir.path() / "x.pdf").string()}, {}, dir.path());
    std::istringstream lines(e.out);
    std::vector<std::string> rows;
    for (std::string l; std::getline(lines, l);) rows.push_back(l);
    // The listing starts with a title row and a rule, so exactly three rows mean one picture. Any
    // other count is returned as text, which makes the failed comparison readable.
    if (rows.size() != 3) return "pictures: " + std::to_string(rows.size() > 2 ? rows.size() - 2 : 0);
    std::istringstream cols(rows[2]);
    std::vector<std::string> c{std::istream_iterator<std::string>(cols), std::istream_iterator<std::string>()};
    if (c.size() < 14) return "columns: " + rows[2];
    // Columns 3 and 4 are the width and height in pixels, 12 and 13 the horizontal and vertical
    // resolution, for example "960x540@96x96".
    return c[3] + "x" + c[4] + "@" + c[12] + "x" + c[13];
  }

  // Members are built in this order and destroyed in reverse: the payload store takes the timers,
  // and the exporter takes the renderer and the store, so each must stand after what it uses.
  tools::testing::TempDir dir;
  tools::platform::TimerService timers;
  std::shared_ptr<Renderer> renderer = std::make_shared<Renderer>();
  std::shared_ptr<repository::RendererRepo> payloads =
      repository::NewRendererRepository(timers, std::chrono::seconds(300));
  ImageExporter images{renderer, payloads, std::make_shared<tools::logging::Logger>()};
};

// The query is decoded, sorted and encoded again. In "q=a%20b+c&e=%26" both spellings of a space
// come back as "+", the escaped ampersand stays escaped, and hash lands between e and q. A hash
// already present keeps its value and K follows it.
TEST(PayloadKey, AddedToTheQueryInNameOrder) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://front/layer/5?tab=2", "http://front/layer/5?hash=K&tab=2"},
      {"http://front/layer/5", "http://front/layer/5?hash=K"},
      {"http://front/p?z=1&hash=a#part", "http://front/p?hash=a&hash=K&z=1#part"},
      {"http://front/p?q=a%20b+c&e=%26", "http://front/p?e=%26&hash=K&q=a+b+c"},
      {"/relative/page?x=1", "/relative/page?hash=K&x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddPayloadKey(c.url, "K").value_or("failed"), c.want) << c.url;

  // The bracket of the IPv6 host is never closed, so the address cannot be parsed.
  auto bad = AddPayloadKey("http://[::1/p", "K");
  ASSERT_FALSE(bad.has_value());
  const auto* se = bad.error().find<tools::server_errors::ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->HttpCode, 400);
  EXPECT_EQ(se->Message, "failed to parse request URL");
}

// Only the exact names "jpeg" and "png" choose a type: "jpg", "gif" and the upper-case "PNG" all
// fall back to png. A pdf export also asks for a png, since that is what its page holds.
TEST_F(ImageExport, TypesAskedOfTheRenderer) {
  for (const char* to : {"png", "jpeg", "jpg", "gif", "PNG"}) {
    auto s =
        images.ExportImage(Ctx(), {.Filename = "f", .Url = "http://front/p", .Selector = "#ready", .ExportTo = to});
    ASSERT_TRUE(s.has_value()) << to;
    EXPECT_EQ(read(**s), renderer->picture) << to;
  }
  ASSERT_TRUE(images.ExportImage(Ctx(), {.Url = "http://p", .ExportTo = "pdf", .Width = 9, .Height = 9, .Dpi = 96}));
  std::vector<std::string> types;
  for (const auto& r : renderer->requests) types.push_back(r.type);
  // One entry per export in call order: five from the loop, then the pdf.
  EXPECT_EQ(types, (std::vector<std::string>{"png", "jpeg", "png", "png", "png", "png"}));
  const auto& first = renderer->requests.front();
  EXPECT_EQ(first.key, "f");
  EXPECT_EQ(first.selector, "#ready");
  EXPECT_FALSE(first.width.has_value());  // sent as null: the renderer's own size
}

TEST_F(ImageExport, PayloadParkedOnceUnderTheHashOfTheAddress) {
  auto plain = images.ExportImage(Ctx(), {.Url = "http://front/p?tab=2", .ExportTo = "png"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(renderer->requests.back().url, "http://front/p?tab=2");  // unchanged without a payload

  ASSERT_TRUE(images.ExportImage(Ctx(), {.Url = "http://front/p?tab=2", .ExportTo = "png", .Payload = R"({"a":1})"}));
  const std::string url = renderer->requests.back().url;
  ASSERT_TRUE(url.starts_with("http://front/p?hash=")) << url;
  ASSERT_TRUE(url.ends_with("&tab=2")) << url;
  // Names are sorted, so hash comes before tab and the key starts right after the prefix. The two
  // checks above make sure of that layout before the key is cut out.
  const std::string key = url.substr(std::string("http://front/p?hash=").size(), 36);
  // The first take returns the JSON as it was given; the second finds nothing, because taking a
  // payload removes it.
  EXPECT_EQ(payloads->TakePayload(key).value_or(""), R"({"a":1})");
  EXPECT_FALSE(payloads->TakePayload(key));

  // A malformed address: 400, nothing rendered.
  const auto asked = renderer->requests.size();
  auto bad = images.ExportImage(Ctx(), {.Url = "http://[::1/p", .ExportTo = "png", .Payload = "1"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().find<tools::server_errors::ServiceError>()->HttpCode, 400);
  // An unchanged count shows that the address is checked before the renderer is asked.
  EXPECT_EQ(renderer->requests.size(), asked);
}

// The page size is pixels divided by dpi, in inches: 960 / 96 is 10 inches or 720 points, and 540
// / 96 is 5.625 inches or 405 points. At 192 dpi both halve. A zero or negative value gives A4,
// while a missing width is an error.
TEST_F(ImageExport, PdfPageSizes) {
  struct Case {
    std::optional<std::int64_t> width, height, dpi;
    std::string page;  // pdfinfo's, or the start of the error
  } cases[] = {
      {960, 540, 96, "1;720x405pts;"},            // 254 x 142.875 mm: the picture fills it
      {960, 540, 192, "1;360x202.5pts;"},         // the picture overflows the page
      {0, 540, 96, "1;595.276x841.89pts(A4);"},   // width 0: A4
      {960, 540, 0, "1;595.276x841.89pts(A4);"},  // dpi 0: no page size, A4
      {960, 0, 96, "1;595.276x841.89pts(A4);"},
      {960, 540, -96, "1;595.276x841.89pts(A4);"},
      {std::nullopt, 540, 96, "export_service exportService ExportImage Output failed"},
  };
  for (const auto& c : cases) {
    auto s = images.ExportImage(
        Ctx(), {.Url = "http://p", .ExportTo = "pdf", .Width = c.width, .Height = c.height, .Dpi = c.dpi});
    // For a failed export the expected text is only the start of the message, and there is no
    // document to read.
    if (!s) {
      EXPECT_TRUE(s.error().what().starts_with(c.page)) << s.error().what();
      continue;
    }
    const std::string pdf = read(**s);
    ASSERT_TRUE(pdf.starts_with("%PDF-"));
    // Must run before the picture check, as it writes the file which that check lists.
    EXPECT_EQ(page_of(pdf), c.page);
    EXPECT_EQ(picture_of(), "960x540@96x96");  // drawn at its natural size whatever the page
  }
}

// The wrapping text names the step that failed: "Output" when the PDF cannot be built from the
// answer, "RenderImage" when the renderer itself refuses.
TEST_F(ImageExport, FailuresAreWrapped) {
  renderer->picture = "GIF89a not a png";
  auto pdf = images.ExportImage(Ctx(), {.Url = "http://p", .ExportTo = "pdf", .Width = 10, .Height = 10, .Dpi = 96});
  ASSERT_FALSE(pdf.has_value());
  EXPECT_TRUE(pdf.error().what().starts_with("export_service exportService ExportImage Output failed"))
      << pdf.error().what();
  // The same picture passes unchanged as a PNG export: the renderer's bytes are not checked there.
  EXPECT_TRUE(images.ExportImage(Ctx(), {.Url = "http://p", .ExportTo = "png"}).has_value());

  renderer->fails = true;
  auto failed = images.ExportImage(Ctx(), {.Url = "http://p", .ExportTo = "png"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().what().starts_with("export_service exportService ExportImage RenderImage failed"));
}

}  // namespace
}  // namespace dashboard::internal::services::export_service
