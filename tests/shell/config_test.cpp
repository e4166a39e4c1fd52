#include "apps/kestrow/spec.hpp"
#include "shell/config.hpp"

#include <gtest/gtest.h>

namespace {

using quorin_shell::config::Spec;

TEST(ConfigDeathTest, ReadingTheSiteDescriptionBeforeItIsRecordedStopsTheProgram) {
    // A fresh process: other tests of this executable record the description.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)quorin_shell::config::spec(),
                 "^quorin_shell::config::set runs before anything else\n$");
}

TEST(Config, TheFirstRecordedDescriptionWins) {
    static constexpr Spec other{
        "Other", "other", "app.other", "other", "https://other.example", "Other", "/", 1, 1, 1, 1};
    quorin_shell::config::set(quorin_kestrow::SPEC);
    quorin_shell::config::set(other);
    EXPECT_EQ(&quorin_shell::config::spec(), &quorin_kestrow::SPEC);
    EXPECT_EQ(quorin_shell::config::spec().name, "Quorin Kestrow");
}

} // namespace
