#include "desk/util/semver.hpp"

#include <gtest/gtest.h>

namespace {

using desk::util::semver;

TEST(Semver, ParsesEveryPartAndWritesItBack) {
    auto v = semver::parse("1.20.3-rc.1+build.007");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 20u);
    EXPECT_EQ(v->patch, 3u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
    EXPECT_EQ(v->to_string(), "1.20.3-rc.1+build.007");

    auto plain = semver::parse("0.2.1");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (semver{0, 2, 1, {}, {}}));
    EXPECT_EQ(plain->to_string(), "0.2.1");
}

TEST(Semver, EqualityCountsBuildMetadataAndPreRelease) {
    auto base = *semver::parse("0.2.1");
    EXPECT_EQ(base, *semver::parse("0.2.1"));
    EXPECT_NE(base, *semver::parse("0.2.1+1"));
    EXPECT_NE(*semver::parse("0.2.1+1"), *semver::parse("0.2.1+2"));
    EXPECT_NE(base, *semver::parse("0.2.1-beta"));
    EXPECT_NE(base, *semver::parse("0.2.0"));
}

TEST(Semver, RejectsMalformedText) {
    for (const char* text :
         {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", " 1.2.3", "1.2.3 ",
          "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-01", "1.2.3+a_b", "1.2.3-é", "1.-2.3",
          "18446744073709551616.0.0", "1..3"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(semver::parse(text));
    }
    // Leading zeros are allowed in build metadata and in alphanumeric pre-release identifiers.
    EXPECT_TRUE(semver::parse("1.2.3-0a+001"));
    EXPECT_TRUE(semver::parse("18446744073709551615.0.0"));
}

} // namespace
