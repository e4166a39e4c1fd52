#pragma once

// Generic-password items of the user's keyring, named by a service and an account.
//
// `keyring` and `keyring_entry` are interfaces so that the code that keeps a secret can be tested
// with an in-memory keyring; `secret_service_keyring` is the real one. Every call blocks for a
// round trip to the keyring (and, when the keyring is locked, for as long as the desktop's unlock
// prompt stays open): callers run them on threads of their own, never on a loop thread.
//
// Passwords are secrets: nothing here writes one to a log or puts one into an error message.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace desk::util {

enum class keyring_errc : std::uint8_t {
    // No item with that service and account.
    no_entry,
    // The keyring is locked and was not unlocked, or it refused access.
    refused,
    // The stored password is not UTF-8 text.
    not_utf8,
    // Anything else: the keyring went away, a protocol error.
    failed,
};

struct keyring_error {
    keyring_errc code = keyring_errc::failed;
    std::string message;

    friend bool operator==(const keyring_error&, const keyring_error&) = default;
};

template <class T>
using keyring_result = std::expected<T, keyring_error>;

// One generic-password item, which need not exist yet. Calls on one entry must not overlap.
class keyring_entry {
public:
    virtual ~keyring_entry() = default;

    // The item's password as UTF-8 text.
    [[nodiscard]] virtual keyring_result<std::string> get_password() = 0;
    // Creates the item with `password`, or replaces the password of the existing one.
    [[nodiscard]] virtual keyring_result<void> set_password(std::string_view password) = 0;
    // Removes the item; no_entry when there was none.
    [[nodiscard]] virtual keyring_result<void> delete_password() = 0;
};

class keyring {
public:
    virtual ~keyring() = default;

    // The item for (`service`, `account`); null when the keyring cannot be reached to name it.
    [[nodiscard]] virtual std::unique_ptr<keyring_entry> entry(std::string_view service,
                                                               std::string_view account) = 0;
};

// The user's default keyring through the Secret Service on the session bus (libsecret). An item
// carries the attributes "service" and "account" and is matched by those two alone, so items
// written by other tools with the same attributes are found too. Entries exist only while a
// Secret Service answers on the session bus: without a bus, or with no service on it, entry()
// gives null. Any thread.
class secret_service_keyring final : public keyring {
public:
    [[nodiscard]] std::unique_ptr<keyring_entry> entry(std::string_view service,
                                                       std::string_view account) override;
};

} // namespace desk::util
