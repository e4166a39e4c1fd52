// The web-bundle check downloading a 200 MiB bundle over loopback, beside curl writing the same
// bundle to a file in the same folder, each in a process of its own; and the peak resident
// memory of the check above the process's idle figure, for that bundle and for one a tenth of
// its size.
//
// One check is the whole of it: the manifest request, the download streamed to the web-bundle
// folder while it is hashed, the zip test, the rename and "current.json". Its time is taken
// inside its process (the check alone) and around the process (spawn to exit, as curl's is).
// The bundles (stored random entries, signed with the test key) are generated under
// /tmp/kestrow-download-bench on first use; the folder they are written to is on /tmp.
//
//   http_download_bench [rounds]          run the comparison (default 7 rounds)
//   http_download_bench --check BASE HOME one check (used by the above); prints its seconds, the
//                                         idle resident set and the peak's growth in bytes

#include "bench/bundle_generator.hpp"
#include "shell/bundle.hpp"
#include "shell/config.hpp"
#include "shell/updates.hpp"
#include "tests/desk/net/loopback_socket.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace {

constexpr std::string_view version = "20990101-000000-000000000000";
constexpr std::size_t entry_size = 256 * 1024;

// Serves one bundle: its signed manifest at the web-bundle endpoint (any path under /v1/) and
// its zip at /bundle.zip, with a Content-Length, one thread per connection.
class bundle_server {
public:
    explicit bundle_server(const bench::generated_bundle& bundle) {
        std::ifstream in(bundle.zip, std::ios::binary);
        m_zip.assign(std::istreambuf_iterator<char>(in), {});
        m_manifest = R"({"version":")" + bundle.version + R"(","sha256":")" + bundle.sha256 +
                     R"(","url":"/bundle.zip","signature":")" + bundle.signature + R"("})";
        auto l = desk::net::loopback::listen_on_loopback();
        m_listener = l.fd;
        m_port = l.port;
        m_thread = std::thread([this] { accept_loop(); });
    }
    ~bundle_server() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        for (auto& t : m_answers)
            t.join();
        ::close(m_listener);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            m_answers.emplace_back([this, fd] { answer(fd); });
        }
    }

    void answer(int fd) {
        using desk::net::loopback::send_all;
        if (const auto head = desk::net::loopback::read_request_head(fd)) {
            const bool zip = head->starts_with("GET /bundle.zip ");
            const bool manifest = head->starts_with("GET /v1/");
            std::string_view body;
            if (zip || manifest)
                body = zip ? std::string_view(m_zip) : std::string_view(m_manifest);
            (void)(send_all(fd,
                            std::string(zip || manifest ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 No") +
                                "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n") &&
                   send_all(fd, body));
        }
        ::close(fd);
    }

    std::string m_zip;
    std::string m_manifest;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_answers; // accept thread only, until joined
};

int check_once(const std::string& base, const std::string& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    quorin_shell::config::set(quorin_kestrow::SPEC);
    (void)quorin_shell::updates::prefs(); // read as the program reads it at start
    asio::io_context context;
    auto bundles = std::make_shared<quorin_shell::bundle::Bundles>("0", "0");
    quorin_shell::bundle::CheckSettings settings{.base = base};

    const std::size_t idle = bench::status_bytes("VmRSS:");
    bench::reset_peak();
    desk::result<std::optional<std::string>> outcome = desk::fail("the check did not end");
    const double took = bench::seconds([&] {
        asio::co_spawn(context, quorin_shell::bundle::check(bundles, settings),
                       [&](std::exception_ptr, auto result) { outcome = std::move(result); });
        context.run();
    });
    const std::size_t peak = bench::status_bytes("VmHWM:");
    if (!outcome || *outcome != version) {
        std::fprintf(stderr, "the check failed: %s\n",
                     outcome ? "nothing staged" : outcome.error().message.c_str());
        return 1;
    }
    std::printf("%.6f %zu %zu\n", took, idle, peak - idle);
    return 0;
}

struct check_run {
    double wall;   // the process, spawn to exit
    double check;  // the check alone
    double idle;   // resident set before the check, MiB
    double growth; // peak resident set above that, MiB
};

check_run run_check(const std::string& base, const bench::fs::path& home) {
    const auto run = bench::run_process({"/proc/self/exe", "--check", base, home.string()});
    std::istringstream fields(run.output);
    double took = 0;
    std::size_t idle = 0, growth = 0;
    fields >> took >> idle >> growth;
    return {run.seconds, took, double(idle) / (1 << 20), double(growth) / (1 << 20)};
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

// A home folder whose web-bundle folder exists and is empty, as before a check.
void empty_folder(const bench::fs::path& home) {
    bench::fs::remove_all(bench::bundle_folder(home));
    bench::fs::create_directories(bench::bundle_folder(home));
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--check")
        return check_once(argv[2], argv[3]);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    const bench::fs::path root = "/tmp/kestrow-download-bench";
    // As large as a bundle may be, less the zip's own headers.
    const auto big = bench::generate_bundle(root / "big", version, 799, entry_size);
    const auto small = bench::generate_bundle(root / "small", version, 80, entry_size);
    const bench::fs::path home = root / "home";
    const bench::fs::path curl_file = bench::bundle_folder(home) / "curl.zip";

    std::vector<double> check_wall, check_alone, curl_file_wall, curl_null_wall;
    double idle = 0, growth_big = 0, growth_small = 0;
    {
        bundle_server server(big);
        const std::string zip_url = server.base() + "/bundle.zip";
        const std::function<void()> contenders[] = {
            [&] {
                empty_folder(home);
                const auto run = run_check(server.base(), home);
                check_wall.push_back(run.wall);
                check_alone.push_back(run.check);
                idle = std::max(idle, run.idle);
                growth_big = std::max(growth_big, run.growth);
            },
            [&] {
                empty_folder(home);
                curl_file_wall.push_back(
                    bench::run_process({"curl", "-sS", "-o", curl_file.string(), zip_url}).seconds);
            },
            [&] {
                curl_null_wall.push_back(
                    bench::run_process({"curl", "-sS", "-o", "/dev/null", zip_url}).seconds);
            },
        };
        for (int i = 0; i < rounds; ++i) // rotated, so that no contender always runs first
            for (std::size_t k = 0; k < std::size(contenders); ++k)
                contenders[(k + static_cast<std::size_t>(i)) % std::size(contenders)]();
    }
    {
        bundle_server server(small);
        for (int i = 0; i < 3; ++i) {
            empty_folder(home);
            growth_small = std::max(growth_small, run_check(server.base(), home).growth);
        }
    }
    bench::fs::remove_all(home);

    const double mib = double(bench::fs::file_size(big.zip)) / (1 << 20);
    const double ours = median(check_wall), curl = median(curl_file_wall);
    std::printf("%.1f MiB bundle over loopback into the web-bundle folder on /tmp, median of %d "
                "rounds\n",
                mib, rounds);
    std::printf("  %-30s %7.3f s   (the check alone %.3f s)\n", "bundle check, its process", ours,
                median(check_alone));
    std::printf("  %-30s %7.3f s\n", "curl -o <same folder>", curl);
    std::printf("  %-30s %7.3f s\n", "curl -o /dev/null", median(curl_null_wall));
    std::printf("check / curl -o file: %.2f (process), %.2f (the check alone) (goal <= 1.1)\n",
                ours / curl, median(check_alone) / curl);
    std::printf("peak resident set of the check above the idle %.1f MiB: %.1f MiB for %.0f MiB, "
                "%.1f MiB for %.0f MiB (goal <= 32 MiB)\n",
                idle, growth_big, mib, growth_small,
                double(bench::fs::file_size(small.zip)) / (1 << 20));
    return 0;
}
