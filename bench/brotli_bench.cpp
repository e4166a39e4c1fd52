// Brotli decode throughput (MB/s of output) on text files compressed at the maximum quality, as
// the web-file embedder stores them. Usage: brotli_bench [file...]; without files it takes the
// HTML and JavaScript files below that Debian packages install, where present.
#include "desk/util/brotli.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace desk::util;
using clock_type = std::chrono::steady_clock;

int main(int argc, char** argv) {
    std::vector<std::string> paths(argv + 1, argv + argc);
    if (paths.empty()) {
        for (const char* candidate : {
                 "/usr/share/javascript/jquery/jquery.js",
                 "/usr/share/javascript/jquery/jquery.min.js",
                 "/usr/share/javascript/underscore/underscore.js",
                 "/usr/share/doc/nodejs/api/fs.html",
                 "/usr/share/doc/nodejs/api/crypto.html",
             })
            if (std::filesystem::exists(candidate))
                paths.emplace_back(candidate);
    }
    std::printf("%-48s %9s %9s %7s %10s\n", "file", "plain", "stored", "ratio", "decode");
    for (const auto& path : paths) {
        std::ifstream file(path, std::ios::binary);
        const bytes plain{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const auto stream = brotli_encode(plain, brotli_max_quality);
        if (!stream) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), stream.error().message.c_str());
            return 1;
        }
        // Repeat for at least half a second and take the best of five such rounds.
        double best = 1e300;
        for (int round = 0; round < 5; ++round) {
            int count = 0;
            const auto start = clock_type::now();
            double elapsed = 0;
            do {
                const auto decoded = brotli_decode(*stream);
                if (!decoded || decoded->size() != plain.size())
                    return 1;
                ++count;
                elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
            } while (elapsed < 0.5);
            best = std::min(best, elapsed / count);
        }
        std::printf("%-48s %9zu %9zu %6.2fx %6.0f MB/s\n", path.c_str(), plain.size(),
                    stream->size(), static_cast<double>(plain.size()) / stream->size(),
                    static_cast<double>(plain.size()) / best / 1e6);
    }
    return 0;
}
