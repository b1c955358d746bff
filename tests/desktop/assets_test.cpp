/*
 * Checks the table of embedded files: which paths it holds, and that each lookup decompresses to
 * the matching file in the source tree. It also checks that stored entries are Brotli streams the
 * decoder reads strictly, the content types, the line ends and encoding of the two HTML pages, and
 * the logo's PNG header. Finally it checks that the prebuilt RGBA icon matches gdk-pixbuf's
 * decoding of that PNG. Tests read decompressed text through assets::table() and the raw
 * compressed entries through assets::stored().
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "assets/embedded.hpp"
#include "desktop/assets.hpp"

namespace {

std::string source_file(const std::string& relative) {
  // A missing file leaves the stream failed and the iterator range empty, so the lookup test then
  // fails on the comparison instead of crashing.
  std::ifstream in(std::string(QOR_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetTable, HoldsExactlyTheThreeFiles) {
  auto paths = assets::table().paths();
  std::vector<std::string> keys(paths.begin(), paths.end());
  // Sorting makes the comparison independent of the order in which paths() yields keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"/logo-transparent.png", "/splash.html",
                                            "/startup-error.html"}));
}

TEST(AssetTable, LookupYieldsTheWholeDecompressedFile) {
  auto table = assets::table();
  struct {
    const char* key;
    const char* file;
  } files[] = {{"/splash.html", "assets/splash.html"},
               {"/startup-error.html", "assets/startup-error.html"},
               {"/logo-transparent.png", "assets/brand/logo-transparent.png"}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.key);
    auto got = table.get(f.key);
    ASSERT_TRUE(got.has_value());
    // Byte for byte: the stored copy must decompress to exactly the checked-in file, binary PNG
    // included.
    EXPECT_EQ(*got, source_file(f.file));
  }
}

TEST(AssetTable, EntriesAreStoredAsBrotliStreams) {
  for (const auto& e : assets::stored()) {
    SCOPED_TRACE(std::string(e.path));
    auto decoded = desktop::brotli_decode(e.data);
    ASSERT_TRUE(decoded.has_value());
    if (e.path.ends_with(".html")) {
      // Only the pages must shrink; a PNG is already deflate-compressed and need not get smaller
      // under Brotli.
      EXPECT_LT(e.data.size(), decoded->size());
    }
  }
}

TEST(AssetTable, KeysMatchExactly) {
  auto table = assets::table();
  for (const char* key : {"splash.html", "/Splash.html", "/SPLASH.HTML", "/splash.html/",
                          "//splash.html", "/splash", "/brand/logo-transparent.png", "/", ""}) {
    // Each key is a near miss of a real one: a missing or doubled slash, other letter case, a
    // trailing slash, no extension, or the source-tree subpath. None may match, so lookup does no
    // normalising.
    EXPECT_FALSE(table.get(key).has_value()) << key;
    EXPECT_FALSE(table.contains(key)) << key;
  }
}

TEST(AssetTable, ContentTypes) {
  EXPECT_EQ(desktop::content_type("/splash.html"), "text/html; charset=utf-8");
  EXPECT_EQ(desktop::content_type("/startup-error.html"), "text/html; charset=utf-8");
  EXPECT_EQ(desktop::content_type("/logo-transparent.png"), "image/png");
}

TEST(Brotli, RefusesDamagedStreams) {
  auto stored = assets::stored();
  // Dereferenced without a check, because the table test above requires this entry to exist.
  const auto& e = *std::find_if(stored.begin(), stored.end(),
                                [](const auto& s) { return s.path == "/splash.html"; });
  std::vector<std::uint8_t> bytes(e.data.begin(), e.data.end());
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + bytes.size() / 2);
  EXPECT_FALSE(desktop::brotli_decode(cut).has_value());
  std::vector<std::uint8_t> trailing = bytes;
  // A valid stream followed by one extra byte must be refused, so the decoder requires its input
  // to end where the stream ends.
  trailing.push_back(0);
  EXPECT_FALSE(desktop::brotli_decode(trailing).has_value());
  std::vector<std::uint8_t> garbage(64, 0xff);
  EXPECT_FALSE(desktop::brotli_decode(garbage).has_value());
}

TEST(Pages, AreUtf8WithCrlfLineEnds) {
  for (const char* key : {"/splash.html", "/startup-error.html"}) {
    SCOPED_TRACE(key);
    std::string page = *assets::table().get(key);
    EXPECT_TRUE(page.starts_with("<!doctype html>\r\n"));
    for (std::size_t i = 0; i < page.size(); ++i)
      if (page[i] == '\n') {
        // The i > 0 test keeps an LF at offset 0 from reading before the string.
        ASSERT_TRUE(i > 0 && page[i - 1] == '\r') << "bare LF at " << i;
      }
    EXPECT_TRUE(g_utf8_validate(page.data(), static_cast<gssize>(page.size()), nullptr));
  }
}

TEST(Logo, IsA512SquareRgbaPngWithTransparency) {
  std::string png = *assets::table().get("/logo-transparent.png");
  // 33 bytes cover the 8-byte signature and the IHDR chunk (4 length, 4 type, 13 data, 4 CRC), so
  // every offset read below, up to 28, is in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // IHDR: width, height, bit depth 8, colour type 6, interlace 0.
  auto be32 = [&](std::size_t at) {
    // Casting each char to unsigned char keeps sign extension from setting high bits for bytes of
    // 0x80 and above.
    return (unsigned char)png[at] << 24 | (unsigned char)png[at + 1] << 16 |
           (unsigned char)png[at + 2] << 8 | (unsigned char)png[at + 3];
  };
  EXPECT_EQ(be32(16), 512u);
  EXPECT_EQ(be32(20), 512u);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
  EXPECT_EQ(png[28], 0);
}

// The default window icon is the logo decoded, pixel for pixel; decoded here
// by another PNG reader than the build's.
TEST(Icon, EqualsTheDecodedLogo) {
  auto icon = assets::icon_rgba();
  // 512 x 512 pixels x 4 bytes of RGBA = 1048576.
  ASSERT_EQ(icon.size(), 1048576u);
  std::string png = *assets::table().get("/logo-transparent.png");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(pixbuf, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 512);
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 512);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::size_t transparent = 0, opaque = 0;
  for (int y = 0; y < 512; ++y) {
    // Pixbuf rows may be padded out to rowstride, while icon rows are packed at 512 * 4 = 2048
    // bytes, so each row is compared on its own.
    ASSERT_EQ(
        std::memcmp(pixels + static_cast<std::size_t>(y) * stride, icon.data() + y * 2048, 2048), 0)
        << "row " << y;
    for (int x = 0; x < 512; ++x) {
      std::uint8_t a = icon[y * 2048 + x * 4 + 3];
      transparent += a == 0;
      opaque += a == 255;
    }
  }
  // A mark on a transparent ground.
  EXPECT_GT(transparent, 100000u);
  EXPECT_GT(opaque, 10000u);
  // Byte 3 is the alpha of the top-left pixel, which must be fully transparent.
  EXPECT_EQ(icon[3], 0);
  g_object_unref(loader);
}

}  // namespace
