#pragma once

#include "desk/util/report.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace desk {

namespace detail {
std::string demangle(const char* mangled);
} // namespace detail

// The readable C++ name of T, for messages that name a type.
template <class T>
std::string type_name() {
    return detail::demangle(typeid(T).name());
}

} // namespace desk

namespace desk {

// Runs `fn`; an exception that escapes it is reported as "{where} failed: {what}" and goes no
// further. For code that runs inside toolkit callbacks, where no exception may pass.
template <class Fn>
void guarded(std::string_view where, Fn&& fn) noexcept {
    try {
        std::forward<Fn>(fn)();
    } catch (const std::exception& e) {
        report(std::string(where) + " failed: " + e.what());
    } catch (...) {
        report(std::string(where) + " failed with an unknown exception");
    }
}

} // namespace desk
