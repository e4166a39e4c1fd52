#pragma once

#include "apps/kestrow/spec.hpp"
#include "shell/bundle.hpp"
#include "shell/config.hpp"
#include "tests/desk/plugins/test_support.hpp"
#include "tests/desk/util/zip_writer.hpp"
#include "tests/shell/bundle_signing.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorin_shell::testing {

using desk::util::bytes;

// Sets or removes one environment variable for the life of the object, then puts back what was
// there before.
class scoped_env {
public:
    scoped_env(std::string name, std::optional<std::string> value)
        : m_name(std::move(name)) {
        if (const char* before = std::getenv(m_name.c_str()))
            m_before = before;
        apply(value);
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;
    ~scoped_env() { apply(m_before); }

private:
    void apply(const std::optional<std::string>& value) {
        if (value)
            ::setenv(m_name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

    std::string m_name;
    std::optional<std::string> m_before;
};

inline bytes bytes_of(std::string_view text) {
    const auto view = desk::util::as_bytes(text);
    return bytes(view.begin(), view.end());
}

inline std::string text_of(const std::optional<bytes>& data) {
    return data ? std::string(data->begin(), data->end()) : "<nothing>";
}

// A private home folder for the test, with HOME pointing at it and no XDG_DATA_HOME or
// QUORIN_BUILTIN_WEB in the way; the site description is recorded.
class BundleFolder : public ::testing::Test {
protected:
    BundleFolder() { config::set(quorin_kestrow::SPEC); }

    std::filesystem::path folder() const {
        return home.path() / ".local/share/app.quorin.kestrow.desktop/web";
    }

    void write(const std::string& name, std::string_view content) const {
        std::filesystem::create_directories(folder());
        std::ofstream(folder() / name, std::ios::binary | std::ios::trunc)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    void write(const std::string& name, const bytes& content) const {
        write(name, desk::util::as_text(content));
    }

    std::string read(const std::string& name) const {
        std::ifstream in(folder() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Every file below the home folder with its content.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
            if (entry.is_regular_file())
                files[entry.path().lexically_relative(folder()).string()] =
                    read(entry.path().lexically_relative(folder()).string());
        return files;
    }

    // A zip of `version` with one page, and its "desktop-bundle.json".
    static bytes bundle_zip(std::string_view version) {
        return desk::util::testing::make_zip(
            {{"index.html", "<p>bundle " + std::string(version) + "</p>"},
             {"desktop-bundle.json", R"({"version":")" + std::string(version) + R"("})"}});
    }

    // Stores `zip` as "<version>.zip" and names it in "current.json", signed by the test key.
    void store(std::string_view version, const bytes& zip) const {
        const std::string file = std::string(version) + ".zip";
        const std::string sha256 = bundle::sha256_hex(zip);
        write(file, zip);
        write("current.json", R"({"version":")" + std::string(version) + R"(","sha256":")" +
                                  sha256 + R"(","signature":")" +
                                  sign(signed_message(version, sha256)) + R"(","file":")" + file +
                                  R"("})");
    }

    desk::plugins::testing::temp_dir home;
    scoped_env home_variable{"HOME", home.path().string()};
    scoped_env data_variable{"XDG_DATA_HOME", std::nullopt};
    scoped_env builtin_variable{"QUORIN_BUILTIN_WEB", std::nullopt};
};

} // namespace quorin_shell::testing
