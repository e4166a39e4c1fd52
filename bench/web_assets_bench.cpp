// Serving the built-in web files: every file once through WebAssets::get (index lookup, the
// provider chain, decoding into a new buffer), beside decoding the same Brotli streams directly,
// with desk::util::brotli_decode and with libbrotli's one-shot decoder into a buffer of the known
// size. Usage: web_assets_bench [passes]
#include "apps/kestrow/builtin_assets.hpp"
#include "desk/core/embedded_assets.hpp"
#include "desk/util/brotli.hpp"
#include "shell/bundle.hpp"

#include <algorithm>
#include <brotli/decode.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using clock_type = std::chrono::steady_clock;

namespace {

double seconds(const std::function<std::size_t()>& pass) {
    const auto start = clock_type::now();
    if (pass() == 0)
        std::abort();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> samples) {
    std::ranges::nth_element(samples, samples.begin() + samples.size() / 2);
    return samples[samples.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::atoi(argv[1]) : 20000;
    const auto table = quorin_kestrow::web_files();
    const quorin_shell::bundle::WebAssets assets(quorin_kestrow::builtin_assets(), std::nullopt);

    std::size_t plain_total = 0;
    std::size_t stored_total = 0;
    std::vector<std::size_t> plain_sizes;
    for (const auto& entry : table) {
        const auto file = assets.get(entry.key);
        if (!file) {
            std::fprintf(stderr, "%s does not decode\n", std::string(entry.key).c_str());
            return 1;
        }
        plain_sizes.push_back(file->size());
        plain_total += file->size();
        stored_total += entry.stream.size();
    }

    const auto served = [&] {
        std::size_t total = 0;
        for (const auto& entry : table)
            total += assets.get(entry.key)->size();
        return total;
    };
    const auto decoded = [&] {
        std::size_t total = 0;
        for (const auto& entry : table)
            total += desk::util::brotli_decode(desk::util::as_bytes(entry.stream))->size();
        return total;
    };
    const auto one_shot = [&] {
        std::size_t total = 0;
        for (std::size_t i = 0; i < table.size(); ++i) {
            std::vector<std::uint8_t> out(plain_sizes[i]);
            std::size_t size = out.size();
            if (BrotliDecoderDecompress(
                    table[i].stream.size(),
                    reinterpret_cast<const std::uint8_t*>(table[i].stream.data()), &size,
                    out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
                std::abort();
            total += size;
        }
        return total;
    };

    // One pass of each kind in turn, the order rotating, so that load from other processes and
    // the state of the caches touch all three alike; medians and minima of single passes.
    std::vector<std::function<std::size_t()>> kinds = {served, decoded, one_shot};
    std::vector<std::vector<double>> samples(kinds.size());
    for (int i = 0; i < passes; ++i)
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            const std::size_t kind = (k + static_cast<std::size_t>(i)) % kinds.size();
            samples[kind].push_back(seconds(kinds[kind]));
        }
    std::vector<double> medians, minima;
    for (const auto& times : samples) {
        medians.push_back(median(times));
        minima.push_back(std::ranges::min(times));
    }

    std::printf("%zu files, %zu bytes stored, %zu bytes plain; %d passes of each\n", table.size(),
                stored_total, plain_total, passes);
    const char* names[] = {"WebAssets::get", "brotli_decode", "BrotliDecoderDecompress, sized"};
    std::printf("%-32s %12s %12s\n", "every file once", "median us", "minimum us");
    for (std::size_t k = 0; k < kinds.size(); ++k)
        std::printf("%-32s %12.2f %12.2f\n", names[k], medians[k] * 1e6, minima[k] * 1e6);
    std::printf("WebAssets::get / brotli_decode: median %.3f, minimum %.3f\n",
                medians[0] / medians[1], minima[0] / minima[1]);
    std::printf("WebAssets::get / one-shot:      median %.3f, minimum %.3f\n",
                medians[0] / medians[2], minima[0] / minima[2]);
    return 0;
}
