#include "desk/util/large_buffer.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <utility>

namespace desk::util {

namespace {

// The size of a transparent huge page on x86-64 and of the usual arm64 setting. Alignment to it
// lets the kernel back every whole 2 MiB of the buffer with one page.
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
}

} // namespace

large_buffer::large_buffer(std::uint8_t* mapping, std::size_t mapped, std::uint8_t* data,
                           std::size_t capacity)
    : m_mapping(mapping)
    , m_mapped(mapped)
    , m_data(data)
    , m_capacity(capacity) {}

result<large_buffer> large_buffer::allocate(std::size_t capacity) {
    if (capacity == 0)
        return large_buffer();
    if (capacity > (std::size_t{1} << 47))
        return fail("no address space for a buffer of " + std::to_string(capacity) + " bytes");
    const std::size_t length = round_up(capacity, huge_page);
    // One huge page more than needed, so that an aligned start lies inside; the rest is
    // returned at once.
    void* mapped = ::mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return fail("no memory for a buffer of " + std::to_string(capacity) +
                    " bytes: " + std::strerror(errno));
    auto* base = static_cast<std::uint8_t*>(mapped);
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    auto* aligned = reinterpret_cast<std::uint8_t*>(round_up(address, huge_page));
    const std::size_t head = static_cast<std::size_t>(aligned - base);
    if (head > 0)
        ::munmap(base, head);
    const std::size_t tail = huge_page - head;
    if (tail > 0)
        ::munmap(aligned + length, tail);
    // Advice only: a kernel without transparent huge pages refuses it and the buffer works with
    // ordinary pages.
    (void)::madvise(aligned, length, MADV_HUGEPAGE);
    return large_buffer(aligned, length, aligned, length);
}

large_buffer::large_buffer(large_buffer&& other) noexcept
    : m_mapping(std::exchange(other.m_mapping, nullptr))
    , m_mapped(std::exchange(other.m_mapped, 0))
    , m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_capacity(std::exchange(other.m_capacity, 0)) {}

large_buffer& large_buffer::operator=(large_buffer&& other) noexcept {
    if (this != &other) {
        release();
        m_mapping = std::exchange(other.m_mapping, nullptr);
        m_mapped = std::exchange(other.m_mapped, 0);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

large_buffer::~large_buffer() {
    release();
}

void large_buffer::release() noexcept {
    if (m_mapping)
        ::munmap(m_mapping, m_mapped);
    m_mapping = nullptr;
    m_mapped = 0;
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

void large_buffer::commit(std::size_t count) noexcept {
    assert(count <= m_capacity - m_size);
    m_size += count;
}

result<void> large_buffer::reserve(std::size_t capacity) {
    if (capacity <= m_capacity)
        return {};
    // Rare (a file that grew while it was read): a new buffer and one copy.
    auto bigger = allocate(std::max(capacity, m_capacity + m_capacity / 2));
    if (!bigger)
        return std::unexpected(bigger.error());
    if (m_size > 0)
        std::memcpy(bigger->m_data, m_data, m_size);
    bigger->m_size = m_size;
    *this = std::move(*bigger);
    return {};
}

} // namespace desk::util
