#pragma once

#include "desk/core/fatal.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace desk {

// Values registered once per type and looked up by type from any thread. A registered value
// lives until the application ends (values go in reverse order of registration).
class state_registry {
public:
    state_registry() = default;
    state_registry(const state_registry&) = delete;
    state_registry& operator=(const state_registry&) = delete;
    ~state_registry() { clear(); }

    // Registers `value` under its type. A second registration of the same type is refused: the
    // value is dropped, a line naming the type goes to standard error, and the result is false.
    template <class T>
    bool manage(T value) {
        return insert(typeid(T), std::make_shared<T>(std::move(value)), type_name<T>());
    }

    // The registered value of type T, or null.
    template <class T>
    [[nodiscard]] T* try_get() const {
        return static_cast<T*>(find(typeid(T)).get());
    }

    // The registered value of type T. Asking for a type nobody registered is a programming error:
    // the program stops with a message that names the type.
    template <class T>
    [[nodiscard]] T& get() const {
        if (auto* value = try_get<T>())
            return *value;
        missing(type_name<T>());
    }

    // Drops every value, last registered first.
    void clear();

private:
    bool insert(std::type_index type, std::shared_ptr<void> value, const std::string& name);
    std::shared_ptr<void> find(std::type_index type) const;
    [[noreturn]] static void missing(const std::string& name);

    mutable std::mutex m_mutex;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> m_values;
};

} // namespace desk
