#include "desk/util/large_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>

namespace {

using desk::util::large_buffer;

TEST(LargeBuffer, FillsWithinItsCapacityAndGrowsKeepingItsBytes) {
    auto allocated = large_buffer::allocate(3 << 20);
    ASSERT_TRUE(allocated) << allocated.error().message;
    large_buffer buffer = std::move(*allocated);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_GE(buffer.capacity(), std::size_t{3} << 20);
    // Aligned to a huge page, so that the kernel can back it with them.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % (2 << 20), 0u);

    std::ranges::fill(buffer.spare().first(1000), 'a');
    buffer.commit(1000);
    EXPECT_EQ(buffer.spare().size(), buffer.capacity() - 1000);
    ASSERT_TRUE(buffer.reserve(5 << 20));
    EXPECT_GE(buffer.capacity(), std::size_t{5} << 20);
    ASSERT_EQ(buffer.size(), 1000u);
    EXPECT_TRUE(std::ranges::all_of(buffer.view(), [](std::uint8_t b) { return b == 'a'; }));

    large_buffer moved = std::move(buffer);
    EXPECT_EQ(moved.size(), 1000u);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);

    auto empty = large_buffer::allocate(0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->spare().empty());
    EXPECT_FALSE(large_buffer::allocate(std::size_t{1} << 60));
}

} // namespace
