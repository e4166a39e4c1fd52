#include "desk/util/keyring.hpp"

#include "desk/util/utf8.hpp"

#include <libsecret/secret.h>
#include <string>
#include <utility>

namespace desk::util {

namespace {

// Generic passwords as the Secret Service specification names them. Items are matched by their
// attributes only, not by the schema name, so that a password stored under the same service and
// account by another tool is the same item.
const SecretSchema* generic_password_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.freedesktop.Secret.Generic";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct object_deleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct table_deleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct value_deleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct list_deleter {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using table_ptr = std::unique_ptr<GHashTable, table_deleter>;
using value_ptr = std::unique_ptr<SecretValue, value_deleter>;
using list_ptr = std::unique_ptr<GList, list_deleter>;
using service_ptr = std::unique_ptr<SecretService, object_deleter>;

// The GError that a call may set, freed with it.
class error_out {
public:
    error_out() = default;
    error_out(const error_out&) = delete;
    error_out& operator=(const error_out&) = delete;
    ~error_out() {
        if (m_raw)
            g_error_free(m_raw);
    }
    [[nodiscard]] explicit operator bool() const { return m_raw != nullptr; }
    [[nodiscard]] const GError* get() const { return m_raw; }
    [[nodiscard]] GError** out() { return &m_raw; }

private:
    GError* m_raw = nullptr;
};

keyring_error to_keyring_error(const GError* e) {
    const bool refused = g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
                         g_error_matches(e, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED);
    return {refused ? keyring_errc::refused : keyring_errc::failed, e->message};
}

keyring_error no_entry() {
    return {keyring_errc::no_entry, "no such keyring item"};
}

class secret_service_entry final : public keyring_entry {
public:
    secret_service_entry(service_ptr service, std::string service_name, std::string account)
        : m_service(std::move(service))
        , m_service_name(std::move(service_name))
        , m_account(std::move(account)) {}

    keyring_result<std::string> get_password() override {
        // A search rather than a plain lookup tells a locked item (refused) from a missing one.
        error_out error;
        list_ptr items(secret_service_search_sync(
            m_service.get(), generic_password_schema(), attributes().get(),
            SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
            error.out()));
        if (error)
            return std::unexpected(to_keyring_error(error.get()));
        if (!items)
            return std::unexpected(no_entry());
        auto* item = static_cast<SecretItem*>(items->data);
        value_ptr value(secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item));
        if (!value)
            return std::unexpected(keyring_error{keyring_errc::refused, "the keyring is locked"});
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        std::string password(bytes, length);
        if (!is_valid_utf8(password))
            return std::unexpected(
                keyring_error{keyring_errc::not_utf8, "the stored password is not UTF-8 text"});
        return password;
    }

    keyring_result<void> set_password(std::string_view password) override {
        value_ptr value(secret_value_new(password.data(), gssize(password.size()), "text/plain"));
        const std::string label = m_service_name + " (" + m_account + ")";
        error_out error;
        if (!secret_service_store_sync(m_service.get(), generic_password_schema(),
                                       attributes().get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                       value.get(), nullptr, error.out()))
            return std::unexpected(error ? to_keyring_error(error.get())
                                         : keyring_error{keyring_errc::failed, "not stored"});
        return {};
    }

    keyring_result<void> delete_password() override {
        error_out error;
        if (secret_service_clear_sync(m_service.get(), generic_password_schema(),
                                      attributes().get(), nullptr, error.out()))
            return {};
        if (error)
            return std::unexpected(to_keyring_error(error.get()));
        return std::unexpected(no_entry());
    }

private:
    [[nodiscard]] table_ptr attributes() const {
        return table_ptr(secret_attributes_build(generic_password_schema(), "service",
                                                 m_service_name.c_str(), "account",
                                                 m_account.c_str(), nullptr));
    }

    service_ptr m_service;
    std::string m_service_name;
    std::string m_account;
};

} // namespace

std::unique_ptr<keyring_entry> secret_service_keyring::entry(std::string_view service,
                                                             std::string_view account) {
    // Opening the transfer session makes a round trip to the service: a bus without one fails
    // here rather than on the first read.
    error_out error;
    service_ptr proxy(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (!proxy)
        return nullptr;
    return std::make_unique<secret_service_entry>(std::move(proxy), std::string(service),
                                                  std::string(account));
}

} // namespace desk::util
