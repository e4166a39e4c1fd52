#pragma once

#include <glib-object.h>
#include <utility>

namespace desk::gtk {

// Owns one reference to a GObject. Move-only: a copy would hide a g_object_ref. The two named
// constructors say which reference is held: adopt() takes over a reference the caller already
// owns (the result of a *_new() call, a "transfer full" return), add_ref() takes a new one on an
// object that someone else owns (a "transfer none" return, a signal argument).
template <class T>
class gobject_ptr {
public:
    gobject_ptr() = default;
    gobject_ptr(std::nullptr_t) {}

    [[nodiscard]] static gobject_ptr adopt(T* object) { return gobject_ptr(object); }
    [[nodiscard]] static gobject_ptr add_ref(T* object) {
        if (object)
            g_object_ref(object);
        return gobject_ptr(object);
    }

    gobject_ptr(const gobject_ptr&) = delete;
    gobject_ptr& operator=(const gobject_ptr&) = delete;
    gobject_ptr(gobject_ptr&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr)) {}
    gobject_ptr& operator=(gobject_ptr&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_object, nullptr));
        return *this;
    }
    ~gobject_ptr() { reset(); }

    // A second reference to the same object, spelled out because it is one more g_object_ref.
    [[nodiscard]] gobject_ptr share() const { return add_ref(m_object); }

    // Gives up ownership: the caller now owns the reference ("transfer full" arguments).
    [[nodiscard]] T* release() { return std::exchange(m_object, nullptr); }

    void reset(T* adopted = nullptr) {
        if (T* old = std::exchange(m_object, adopted))
            g_object_unref(old);
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    explicit gobject_ptr(T* object)
        : m_object(object) {}

    T* m_object = nullptr;
};

} // namespace desk::gtk
