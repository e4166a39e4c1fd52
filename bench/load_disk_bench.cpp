// load_disk of a stored web bundle of 200 MiB: wall time beside hashing the same file alone
// (SHA-256 read in 1 MiB chunks, no whole-file buffer), and the growth of the peak resident set
// during the call beside the file's size. The file is in the page cache; times are the best of
// several interleaved runs. The bundle (stored random entries, signed with the test key) is
// generated under /tmp/kestrow-load-disk-bench on first use. Usage: load_disk_bench [runs]
#include "apps/kestrow/spec.hpp"
#include "desk/util/crypto.hpp"
#include "shell/bundle.hpp"
#include "shell/config.hpp"
#include "tests/shell/bundle_signing.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zip.h>

namespace fs = std::filesystem;
using desk::util::bytes;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr std::string_view version = "20990101-000000-000000000000";
constexpr std::size_t entry_size = 256 * 1024;
constexpr std::size_t entry_count = 800; // 200 MiB

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "load_disk_bench: %s\n", what.c_str());
    std::exit(1);
}

// Writes the bundle zip and its "current.json" into `folder`.
void generate(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path zip_path = folder / "bundle.zip";
    int error = 0;
    zip_t* archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        die("cannot create " + zip_path.string());
    // libzip reads the sources when the archive is closed, so they stay alive until then.
    std::vector<bytes> contents;
    contents.reserve(entry_count);
    for (std::size_t i = 0; i < entry_count; ++i) {
        contents.push_back(desk::util::random_bytes(entry_size));
        zip_source_t* source =
            zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
        const std::string name = "_next/static/chunks/" + std::to_string(i) + ".js";
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, 0);
        if (index < 0 || zip_set_file_compression(archive, index, ZIP_CM_STORE, 0) != 0)
            die(zip_strerror(archive));
    }
    const std::string version_file = R"({"version":")" + std::string(version) + R"("})";
    zip_file_add(archive, "desktop-bundle.json",
                 zip_source_buffer(archive, version_file.data(), version_file.size(), 0), 0);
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

// SHA-256 of a file read in chunks, as a tool that hashes a file would.
std::string hash_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("cannot open " + path.string());
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<std::uint8_t> chunk(1 << 20);
    for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;)
        EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(n));
    ::close(fd);
    unsigned char digest[32];
    EVP_DigestFinal_ex(context.get(), digest, nullptr);
    return desk::util::to_hex({digest, sizeof digest});
}

double seconds(const std::function<void()>& work) {
    const auto start = clock_type::now();
    work();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A "Vm...:" line of /proc/self/status, in bytes.
std::size_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field))
            return std::stoull(line.substr(field.size())) * 1024;
    die("no " + std::string(field) + " in /proc/self/status");
}

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const fs::path home = "/tmp/kestrow-load-disk-bench";
    const fs::path folder =
        home / ".local/share" / std::string(quorin_kestrow::SPEC.bundle_id) / "web";
    if (!fs::exists(folder / "current.json"))
        generate(folder);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    quorin_shell::config::set(quorin_kestrow::SPEC);
    const auto file_size = fs::file_size(folder / "bundle.zip");

    (void)hash_file(folder / "bundle.zip"); // into the page cache
    double load = 1e300, hash = 1e300;
    std::size_t peak_growth = 0;
    for (int run = 0; run < runs; ++run) {
        std::optional<std::pair<std::string, quorin_shell::bundle::ZipBundle>> loaded;
        reset_peak();
        const std::size_t before = status_bytes("VmRSS:");
        load = std::min(load, seconds([&] { loaded = quorin_shell::bundle::load_disk("0"); }));
        peak_growth = std::max(peak_growth, status_bytes("VmHWM:") - before);
        if (!loaded || loaded->first != version)
            die("the bundle did not load");
        loaded.reset();
        hash = std::min(hash, seconds([&] { (void)hash_file(folder / "bundle.zip"); }));
    }

    const double mib = static_cast<double>(file_size) / (1 << 20);
    std::printf("bundle: %.1f MiB, %zu entries, best of %d runs\n", mib, entry_count + 1, runs);
    std::printf("%-34s %8.1f ms\n", "load_disk", load * 1e3);
    std::printf("%-34s %8.1f ms\n", "sha256 of the file (1 MiB reads)", hash * 1e3);
    std::printf("time: load_disk / hash = %.3f\n", load / hash);
    std::printf("peak resident growth during load_disk: %.1f MiB = %.3f x the file\n",
                static_cast<double>(peak_growth) / (1 << 20),
                static_cast<double>(peak_growth) / static_cast<double>(file_size));
    return 0;
}
