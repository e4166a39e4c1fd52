// SHA-256 throughput on a large file, beside `openssl dgst -sha256` on the same file (wall time,
// best of several runs, file in the page cache). Usage: sha256_bench [file] [runs]; without a file
// it hashes /tmp/kestrow-sha256-bench.bin, creating 200 MiB of random bytes there first.
#include "bench/bench_support.hpp"
#include "desk/util/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>

using namespace desk::util;
using bench::seconds;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

bytes read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die(path);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        die(path);
    bytes data(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            die(path);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return data;
}

} // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "/tmp/kestrow-sha256-bench.bin";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
    if (argc <= 1 && !std::filesystem::exists(path)) {
        std::ofstream file(path, std::ios::binary);
        for (int mib = 0; mib < 200; ++mib) {
            const bytes block = random_bytes(1 << 20);
            file.write(reinterpret_cast<const char*>(block.data()),
                       static_cast<std::streamsize>(block.size()));
        }
        if (!file)
            die(path);
    }

    const bytes data = read_file(path); // also warms the page cache
    const double mib = static_cast<double>(data.size()) / (1 << 20);
    std::string ours_hex;
    std::string openssl_out;

    // The three measurements alternate, so that load from other processes touches them alike.
    double hash = 1e300, read = 1e300, read_hash = 1e300, tool = 1e300;
    for (int i = 0; i < runs; ++i) {
        hash = std::min(hash, seconds([&] { ours_hex = sha256_hex(data); }));
        read = std::min(read, seconds([&] { (void)read_file(path); }));
        read_hash = std::min(read_hash, seconds([&] { ours_hex = sha256_hex(read_file(path)); }));
        tool = std::min(tool, seconds([&] { openssl_out = bench::openssl_dgst(path).output; }));
    }

    if (openssl_out.find(ours_hex) == std::string::npos) {
        std::fprintf(stderr, "digest mismatch: ours %s, openssl: %s", ours_hex.c_str(),
                     openssl_out.c_str());
        return 1;
    }
    std::printf("file: %s (%.1f MiB), best of %d runs\n", path.c_str(), mib, runs);
    std::printf("%-28s %8.1f ms %8.1f MiB/s\n", "sha256 (in memory)", hash * 1e3, mib / hash);
    std::printf("%-28s %8.1f ms %8.1f MiB/s\n", "read into memory", read * 1e3, mib / read);
    std::printf("%-28s %8.1f ms %8.1f MiB/s\n", "read + sha256", read_hash * 1e3, mib / read_hash);
    std::printf("%-28s %8.1f ms %8.1f MiB/s\n", "openssl dgst -sha256", tool * 1e3, mib / tool);
    std::printf("sha256 / openssl: %.3fx, read + sha256 / openssl: %.3fx\n", hash / tool,
                read_hash / tool);
    return 0;
}
