// load_disk of a stored web bundle of 200 MiB beside `openssl dgst -sha256` of the same file,
// in one run: wall times (best of several interleaved runs, the file in the page cache), and
// the growth of the peak resident set during load_disk beside the file's size. The bundle
// (stored random entries, signed with the test key) is generated under
// /tmp/kestrow-load-disk-bench on first use. Usage: load_disk_bench [runs]
#include "bench/bundle_generator.hpp"
#include "shell/bundle.hpp"
#include "shell/config.hpp"

#include <algorithm>

namespace {

constexpr std::string_view version = "20990101-000000-000000000000";
constexpr std::size_t entry_size = 256 * 1024;
constexpr std::size_t entry_count = 800; // 200 MiB

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const bench::fs::path home = "/tmp/kestrow-load-disk-bench";
    const auto bundle =
        bench::generate_bundle(bench::bundle_folder(home), version, entry_count, entry_size);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    quorin_shell::config::set(quorin_kestrow::SPEC);
    const auto file_size = bench::fs::file_size(bundle.zip);

    (void)bench::openssl_dgst(bundle.zip); // into the page cache
    double load = 1e300, dgst = 1e300;
    std::size_t peak_growth = 0;
    for (int run = 0; run < runs; ++run) {
        std::optional<std::pair<std::string, quorin_shell::bundle::ZipBundle>> loaded;
        bench::reset_peak();
        const std::size_t before = bench::status_bytes("VmRSS:");
        load =
            std::min(load, bench::seconds([&] { loaded = quorin_shell::bundle::load_disk("0"); }));
        peak_growth = std::max(peak_growth, bench::status_bytes("VmHWM:") - before);
        if (!loaded || loaded->first != bundle.version)
            bench::die("the bundle did not load");
        loaded.reset();
        const auto tool = bench::openssl_dgst(bundle.zip);
        if (tool.output.find(bundle.sha256) == std::string::npos)
            bench::die("openssl dgst gave another digest: " + tool.output);
        dgst = std::min(dgst, tool.seconds);
    }

    const double mib = static_cast<double>(file_size) / (1 << 20);
    std::printf("bundle: %.1f MiB, %zu entries, best of %d runs; transparent huge pages: %s\n", mib,
                entry_count + 2, runs, bench::huge_page_setting().c_str());
    std::printf("%-34s %8.1f ms\n", "load_disk", load * 1e3);
    std::printf("%-34s %8.1f ms\n", "openssl dgst -sha256 of the file", dgst * 1e3);
    std::printf("time: load_disk / openssl dgst = %.3f (goal <= 1.2)\n", load / dgst);
    std::printf("peak resident growth during load_disk: %.1f MiB = %.3f x the file\n",
                static_cast<double>(peak_growth) / (1 << 20),
                static_cast<double>(peak_growth) / static_cast<double>(file_size));
    return 0;
}
