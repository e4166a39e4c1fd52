#pragma once

#include "desk/plugins/xdg.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace desk::plugins::testing {

// A fresh private folder (mode 0700, from mkdtemp) removed with everything in it at the end.
class temp_dir {
public:
    temp_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "desk-plugins-XXXXXX");
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = name.data();
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir() {
        std::error_code ignored;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return m_path / name;
    }

private:
    std::filesystem::path m_path;
};

// An environment that holds exactly these variables.
inline env_lookup fake_env(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        auto found = variables.find(std::string(name));
        if (found == variables.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

// Values that other threads hand to the test, in the order they came.
template <class T>
class arrivals {
public:
    void add(T value) {
        std::lock_guard guard(m_mutex);
        m_values.push_back(std::move(value));
        m_changed.notify_all();
    }

    [[nodiscard]] std::vector<T> values() {
        std::lock_guard guard(m_mutex);
        return m_values;
    }

    // The values once there are `count`, or those there are after a minute (a hang).
    [[nodiscard]] std::vector<T> wait_for(std::size_t count) {
        std::unique_lock guard(m_mutex);
        m_changed.wait_for(guard, std::chrono::minutes(1),
                           [&] { return m_values.size() >= count; });
        return m_values;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<T> m_values;
};

} // namespace desk::plugins::testing
