#pragma once

#include "desk/util/bytes.hpp"
#include "desk/util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace desk::util {

// A buffer of anonymous memory for data of some hundred megabytes that is filled once and then
// read: a file read whole, for instance.
//
// Why not a std::vector: the first write to each fresh page of memory costs a page fault, and on
// virtual machines a fault per 4 KiB page costs more than copying the page's bytes, so filling
// 200 MiB took seconds there. This buffer is mapped on its own, aligned to 2 MiB and marked for
// transparent huge pages (MADV_HUGEPAGE), which the kernel honours when the system's setting is
// "madvise" or "always": one fault then maps 2 MiB. Where huge pages are off the buffer works
// the same with ordinary pages. Nothing is zero-filled beyond what the kernel does anyway, and
// pages past the size that was filled are never touched, so they take no memory.
//
// Move-only; one thread at a time, or several reading what is no longer written.
class large_buffer {
public:
    // Room for at least `capacity` bytes (the mapping's whole length), size 0. Fails when the
    // system has no address space for it.
    [[nodiscard]] static result<large_buffer> allocate(std::size_t capacity);

    large_buffer() = default;
    large_buffer(large_buffer&& other) noexcept;
    large_buffer& operator=(large_buffer&& other) noexcept;
    ~large_buffer();

    [[nodiscard]] std::uint8_t* data() noexcept { return m_data; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return m_data; }
    [[nodiscard]] std::size_t size() const noexcept { return m_size; }
    [[nodiscard]] std::size_t capacity() const noexcept { return m_capacity; }
    [[nodiscard]] byte_view view() const noexcept { return {m_data, m_size}; }
    // The room between the size and the capacity, for the next bytes.
    [[nodiscard]] std::span<std::uint8_t> spare() noexcept {
        return {m_data + m_size, m_capacity - m_size};
    }

    // Counts `count` more bytes of the spare room as filled. `count` <= spare().size().
    void commit(std::size_t count) noexcept;

    // Makes the capacity at least `capacity`, keeping the bytes (the mapping may move). Fails
    // when the system has no room.
    [[nodiscard]] result<void> reserve(std::size_t capacity);

private:
    large_buffer(std::uint8_t* mapping, std::size_t mapped, std::uint8_t* data,
                 std::size_t capacity);
    void release() noexcept;

    std::uint8_t* m_mapping = nullptr; // what munmap takes back
    std::size_t m_mapped = 0;
    std::uint8_t* m_data = nullptr; // the aligned start inside the mapping
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

} // namespace desk::util
