#pragma once

// A signed web bundle for the benchmarks, generated on first use.

#include "apps/kestrow/spec.hpp"
#include "bench/bench_support.hpp"
#include "desk/util/crypto.hpp"
#include "tests/shell/bundle_signing.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <zip.h>

namespace bench {

namespace fs = std::filesystem;
using desk::util::bytes;

// The folder of stored web bundles under `home`, as the program finds it.
inline fs::path bundle_folder(const fs::path& home) {
    return home / ".local/share" / std::string(quorin_kestrow::SPEC.bundle_id) / "web";
}

struct generated_bundle {
    fs::path zip;
    std::string version;
    std::string sha256;
    std::string signature; // by the test key, which builds use unless given their own
};

// A bundle of `entry_count` stored entries of `entry_size` random bytes each, plus its
// "desktop-bundle.json" and an "index.html", written as `folder`/bundle.zip with a
// "current.json" naming it. Generated once: a later call finds the files.
inline generated_bundle generate_bundle(const fs::path& folder, std::string_view version,
                                        std::size_t entry_count, std::size_t entry_size) {
    const fs::path zip_path = folder / "bundle.zip";
    if (!fs::exists(folder / "current.json")) {
        fs::create_directories(folder);
        int error = 0;
        zip_t* archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!archive)
            die("cannot create " + zip_path.string());
        // libzip reads the sources when the archive is closed, so they stay alive until then.
        std::vector<bytes> contents;
        contents.reserve(entry_count);
        const auto add = [&](const std::string& name, const void* data, std::size_t size) {
            const zip_int64_t index =
                zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data, size, 0), 0);
            if (index < 0 || zip_set_file_compression(archive, index, ZIP_CM_STORE, 0) != 0)
                die(zip_strerror(archive));
        };
        for (std::size_t i = 0; i < entry_count; ++i) {
            contents.push_back(desk::util::random_bytes(entry_size));
            add("_next/static/chunks/" + std::to_string(i) + ".js", contents.back().data(),
                contents.back().size());
        }
        const std::string version_file = R"({"version":")" + std::string(version) + R"("})";
        add("desktop-bundle.json", version_file.data(), version_file.size());
        const std::string index = "<!doctype html><title>bench</title>";
        add("index.html", index.data(), index.size());
        if (zip_close(archive) != 0)
            die(zip_strerror(archive));

        std::ifstream in(zip_path, std::ios::binary);
        const bytes zip{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::string sha256 = desk::util::sha256_hex(zip);
        const std::string signature =
            quorin_shell::testing::sign(quorin_shell::testing::signed_message(version, sha256));
        if (signature.empty())
            die("cannot sign with the test key");
        std::ofstream(folder / "current.json")
            << R"({"version":")" << version << R"(","sha256":")" << sha256 << R"(","signature":")"
            << signature << R"(","file":"bundle.zip"})";
    }
    std::ifstream current(folder / "current.json");
    const std::string text{std::istreambuf_iterator<char>(current), {}};
    const auto field = [&](std::string_view key) {
        const auto at = text.find(std::string("\"").append(key).append("\":\"")) + key.size() + 4;
        return text.substr(at, text.find('"', at) - at);
    };
    return {zip_path, field("version"), field("sha256"), field("signature")};
}

} // namespace bench
