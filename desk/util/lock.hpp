#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace desk::util {

// A value behind a mutex that remembers failure: when an exception leaves a scope that holds the
// lock, the lock becomes poisoned for good. Later lockers still reach the value (as the failing
// scope left it) and learn through guard::poisoned() that it may be inconsistent; each caller
// decides what a poisoned value means for it.
template <class T>
class lock {
public:
    class guard {
    public:
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;
        guard(guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
            , m_exceptions(other.m_exceptions)
            , m_poisoned(other.m_poisoned) {}
        ~guard() {
            if (!m_owner)
                return;
            if (std::uncaught_exceptions() > m_exceptions)
                m_owner->m_poisoned.store(true, std::memory_order_release);
            m_owner->m_mutex.unlock();
        }

        // True when the lock was already poisoned when this guard took it.
        [[nodiscard]] bool poisoned() const { return m_poisoned; }

        T& operator*() const { return m_owner->m_value; }
        T* operator->() const { return &m_owner->m_value; }

    private:
        friend class lock;
        explicit guard(lock& owner)
            : m_owner(&owner)
            , m_exceptions(std::uncaught_exceptions()) {
            m_owner->m_mutex.lock();
            m_poisoned = m_owner->m_poisoned.load(std::memory_order_acquire);
        }

        lock* m_owner;
        int m_exceptions;
        bool m_poisoned = false;
    };

    lock() = default;
    explicit lock(T value)
        : m_value(std::move(value)) {}
    lock(const lock&) = delete;
    lock& operator=(const lock&) = delete;

    [[nodiscard]] guard acquire() { return guard(*this); }
    [[nodiscard]] bool poisoned() const { return m_poisoned.load(std::memory_order_acquire); }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_poisoned = false;
    T m_value{};
};

} // namespace desk::util
