#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace desk {

// Stops the program for a programming error or an unrecoverable start-up failure: writes the
// message and a line feed to standard error and aborts. Death tests match on the message.
[[noreturn]] void fatal(std::string_view message);

// Reports a failure that the program survives (a task that threw, a hook that threw inside a
// toolkit callback): one line on standard error.
void report(std::string_view message);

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
