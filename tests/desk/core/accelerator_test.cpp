#include "desk/core/accelerator.hpp"

#include <gtest/gtest.h>

namespace {

using desk::accelerator;
using desk::modifier;

std::uint8_t bits(std::initializer_list<modifier> mods) {
    std::uint8_t out = 0;
    for (auto m : mods)
        out |= static_cast<std::uint8_t>(m);
    return out;
}

TEST(Accelerator, ParsesModifiersAndTheKeyAfterTheLastPlus) {
    struct row {
        const char* text;
        std::uint8_t modifiers;
        const char* key;
    };
    const row rows[] = {
        {"CmdOrCtrl+R", bits({modifier::primary}), "R"},
        {"CmdOrCtrl+,", bits({modifier::primary}), ","},
        {"CmdOrCtrl+=", bits({modifier::primary}), "="},
        {"CmdOrCtrl+-", bits({modifier::primary}), "-"},
        {"CmdOrCtrl+0", bits({modifier::primary}), "0"},
        {"Alt+Shift+CmdOrCtrl+V", bits({modifier::alt, modifier::shift, modifier::primary}), "V"},
        {"ctrl+shift+f12", bits({modifier::control, modifier::shift}), "F12"},
        {"Ctrl++", bits({modifier::control}), "+"},
        {"+", 0, "+"},
        {"Escape", 0, "Escape"},
        {"Option+pageup", bits({modifier::alt}), "PageUp"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto parsed = accelerator::parse(r.text);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->modifiers, r.modifiers);
        EXPECT_EQ(parsed->key, r.key);
    }
}

TEST(Accelerator, RejectsUnknownPartsWithTheirText) {
    for (const char* text : {"", "CmdOrCtrl+", "Hyper+K", "Ctrl+F25", "Ctrl+F0", "Ctrl+Banana",
                             "Ctrl++Shift", "Ctrl+é"}) {
        SCOPED_TRACE(text);
        auto parsed = accelerator::parse(text);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().message.find("invalid accelerator"), std::string::npos);
    }
}

} // namespace
