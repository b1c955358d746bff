/*
 * Checks that the context built from the embedded asset table carries the expected configuration,
 * package metadata and decoded icon. It also checks that SemVer::parse accepts exactly the strings
 * the version rules allow and prints them back unchanged.
 */
#include <gtest/gtest.h>

#include "assets/embedded.hpp"
#include "context/context.hpp"

namespace {

TEST(Context, IdentityAndPackage) {
  auto c = context::build(assets::table());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->config.product_name, "Vestrel AI");
  EXPECT_EQ(c->config.version, "0.5.19");
  EXPECT_EQ(c->config.identifier, "ai.vestrel.agent.desktop");
  EXPECT_EQ(c->package.name, "Vestrel AI");
  EXPECT_EQ(c->package.version, (desktop::SemVer{0, 5, 19, "", ""}));
  EXPECT_EQ(c->package.authors, "");
  EXPECT_EQ(c->package.package_name, "qor-agent");
  EXPECT_NE(c->package.description.find("Ferrow agent"), std::string::npos);
  // The description must fit on a single line.
  EXPECT_EQ(c->package.description.find('\n'), std::string::npos);
  EXPECT_EQ(c->icon_width, 512);
  EXPECT_EQ(c->icon_height, 512);
  // A 512 x 512 RGBA icon takes 512 * 512 * 4 = 1048576 bytes.
  EXPECT_EQ(c->icon_rgba.size(), 1048576u);
  EXPECT_TRUE(c->assets.contains("/splash.html"));
}

struct SemVerCase {
  const char* text;
  bool ok;
  desktop::SemVer value;
};

class SemVerParse : public testing::TestWithParam<SemVerCase> {};

TEST_P(SemVerParse, ReadsByTheRules) {
  auto v = desktop::SemVer::parse(GetParam().text);
  ASSERT_EQ(v.has_value(), GetParam().ok) << GetParam().text;
  if (v) {
    EXPECT_EQ(*v, GetParam().value);
    // to_string must reproduce the input exactly, so parsing keeps prerelease and build text
    // verbatim.
    EXPECT_EQ(v->to_string(), GetParam().text);
  }
}

// Leading zeros are refused in the three numbers and in a numeric prerelease part (01). They are
// allowed in an alphanumeric prerelease part (0a) and in build metadata (001). Empty parts, a
// wrong count of numbers and a number too large to hold are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SemVerParse,
    testing::Values(SemVerCase{"0.5.19", true, {0, 5, 19, "", ""}},
                    SemVerCase{"1.0.0-rc.1+build.5", true, {1, 0, 0, "rc.1", "build.5"}},
                    SemVerCase{"1.2.3-0a", true, {1, 2, 3, "0a", ""}},
                    SemVerCase{"1.2.3+001", true, {1, 2, 3, "", "001"}},
                    SemVerCase{"01.5.19", false, {}}, SemVerCase{"0.5", false, {}},
                    SemVerCase{"0.5.19.1", false, {}}, SemVerCase{"0.5.x", false, {}},
                    SemVerCase{"1.2.3-01", false, {}}, SemVerCase{"1.2.3-", false, {}},
                    SemVerCase{"1.2.3-a..b", false, {}}, SemVerCase{"", false, {}},
                    SemVerCase{"99999999999999999999.0.0", false, {}}));

}  // namespace
