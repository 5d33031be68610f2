/*
 * Checks the PDF export from outside, by having poppler's command line tools read the result.
 * Small PNG, JPEG and GIF images are encoded in memory, so the tests need no image files. The
 * exported bytes are written to a temporary file, and the output of pdfinfo and pdfimages is
 * reduced to a few values that can be compared. A second test feeds in unusable images and expects
 * the whole call to fail.
 */
#include "manager/backend/internal/services/pdf-service/pdf_service.hpp"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"

namespace manager::internal::services::pdf_service {
namespace {

namespace fs = std::filesystem;

// Appends v with the highest byte first, the order PNG uses for its integers: 300 (0x12C) becomes
// 00 00 01 2C.
void put32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (i * 8)) & 0xFF));
}

// An RGB PNG of w x h pixels of one colour.
std::string png(unsigned w, unsigned h) {
  std::string raw;
  for (unsigned y = 0; y < h; ++y) {
    // Each PNG row starts with a filter byte; zero means the row is stored unfiltered.
    raw.push_back('\0');
    for (unsigned x = 0; x < w; ++x) raw += "\x20\x80\xe0";
  }
  // n goes in as the buffer's capacity and comes back as the compressed size, which is why z is
  // cut to n afterwards.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(n);
  // A chunk is length, type, data and checksum. The length counts the data alone, while the
  // checksum covers type and data, so the two are joined in body first.
  auto chunk = [](std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::string ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  // The explicit length of 5 keeps the zero bytes; built from the bare literal, the string would
  // end after two bytes.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

std::string jpeg(int w, int h) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w * h * 3), 0x80);
  tjhandle t = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means tightly packed rows. With buf null, turbojpeg allocates the output itself,
  // so it is copied into out and then released with tjFree.
  tjCompress2(t, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_444, 90, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(t);
  return out;
}

// giflib takes a return value other than n as a failed write.
int gif_write(GifFileType* g, const GifByteType* data, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  return n;
}

std::string gif(int w, int h) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gif_write, &err);
  GifColorType colors[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifPutScreenDesc(g, w, h, 1, 0, map);
  EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
  // One row of palette index 1, the blue entry, is reused for the full height.
  std::vector<GifPixelType> line(static_cast<std::size_t>(w), 1);
  for (int y = 0; y < h; ++y) EGifPutLine(g, line.data(), w);
  EGifCloseFile(g, &err);
  // The encoder works on its own copy of the map, so this one still has to be freed here.
  GifFreeMapObject(map);
  return out;
}

// poppler's view of the document: its page sizes and its images (width, height, pixels per inch).
struct Seen {
  int pages = 0;
  std::string page_size;
  std::vector<std::string> images;  // "w h ppi"
};

// Fields whose pattern does not match keep their defaults (0 pages, empty size), which then fail
// the caller's comparisons.
Seen look(const std::string& pdf) {
  tools::testing::TempDir dir;
  const fs::path file = dir.path() / "out.pdf";
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // pdfinfo starts.
  std::ofstream(file, std::ios::binary) << pdf;
  Seen s;
  auto info = tools::testing::run_to_end({"/usr/bin/pdfinfo", file.string()}, {}, dir.path());
  // EXPECT is needed here because gtest's ASSERT macros return without a value, which a function
  // returning Seen does not allow.
  EXPECT_EQ(info.status, 0) << info.err;
  std::smatch m;
  if (std::regex_search(info.out, m, std::regex("Pages:\\s+(\\d+)"))) s.pages = std::stoi(m[1]);
  // A4 landscape is 841.89 x 595.28 pt: 842 x 595 rounded.
  if (std::regex_search(info.out, m, std::regex("Page size:\\s+([0-9.]+) x ([0-9.]+) pts"))) {
    s.page_size = fmt::format("{:.0f} x {:.0f}", std::stod(m[1]), std::stod(m[2]));
  }
  auto list = tools::testing::run_to_end({"/usr/bin/pdfimages", "-list", file.string()}, {}, dir.path());
  EXPECT_EQ(list.status, 0) << list.err;
  std::istringstream lines(list.out);
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);  // the two header lines
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string page, num, type, width, height, color, comp, bpc, enc, interp, object, id, xppi, yppi;
    // pdfimages prints its columns in a fixed order, so every field up to the resolution has to be
    // read, even those not used.
    f >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >> object >> id >> xppi >>
        yppi;
    s.images.push_back(width + " " + height + " " + xppi);
  }
  return s;
}

// The resolution proves the scale: 96 pixels drawn at 0.75 pt are 72 pt, one inch, hence 96 pixels
// per inch. Any shrinking to fit the page would raise that number for the 1200 x 900 image.
TEST(PdfService, ImagesAtNaturalSizeOnLandscapeA4Pages) {
  auto pdf = NewPDFService();
  auto three = pdf->ExportImages({}, {{png(96, 48), "png"}, {png(200, 100), "png"}, {png(1200, 900), "png"}});
  ASSERT_TRUE(three) << three.error().what();
  auto seen = look(*three);
  EXPECT_EQ(seen.pages, 3);
  EXPECT_EQ(seen.page_size, "842 x 595");
  // 96 pixels per inch: each image drawn at its natural size, the big one running off its page.
  EXPECT_EQ(seen.images, (std::vector<std::string>{"96 48 96", "200 100 96", "1200 900 96"}));

  // Mixes the other two formats in one document; the upper-case "JPEG" covers the case-insensitive
  // match.
  auto mixed = pdf->ExportImages({}, {{jpeg(64, 32), "jpg"}, {gif(30, 20), "gif"}, {jpeg(10, 10), "JPEG"}});
  ASSERT_TRUE(mixed) << mixed.error().what();
  seen = look(*mixed);
  EXPECT_EQ(seen.pages, 3);
  EXPECT_EQ(seen.images, (std::vector<std::string>{"64 32 96", "30 20 96", "10 10 96"}));

  auto blank = pdf->ExportImages({}, {});
  ASSERT_TRUE(blank) << blank.error().what();
  seen = look(*blank);
  EXPECT_EQ(seen.pages, 1);
  EXPECT_EQ(seen.page_size, "842 x 595");
  EXPECT_TRUE(seen.images.empty());
}

TEST(PdfService, TheFirstFailureFailsTheCall) {
  auto pdf = NewPDFService();
  // The second case has a good image ahead of the bad one: a page already finished does not rescue
  // the call.
  const std::vector<std::vector<RequestExportImages>> cases = {
      {{png(4, 4), ""}},
      {{png(4, 4), "png"}, {"not an image", "png"}},
      {{"\xff\xd8 broken", "jpg"}},
      {{"GIF89a broken", "gif"}},
      {{png(4, 4), "tiff"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = pdf->ExportImages({}, cases[i]);
    ASSERT_FALSE(r) << i;
    // Compares the outer message, which is the same for every case; the index tells which case
    // broke.
    EXPECT_EQ(r.error().message(), "pdf_service service ExportImages Output failed") << i;
  }
}

}  // namespace
}  // namespace manager::internal::services::pdf_service
