// Verifying a downloaded program file against its minisign signature, for file sizes around a
// real program's: the prehashed form (BLAKE2b-512 of the file, then Ed25519 over 64 bytes, the
// tool's default) and the legacy form (Ed25519 over the whole file, which hashes it twice with
// SHA-512). Signatures come from the minisign tool with the test key.

#include "desk/util/minisign.hpp"
#include "tests/desk/util/minisign_tool.hpp"

#include <benchmark/benchmark.h>
#include <string>

namespace {

namespace mt = desk::util::testing;

std::string file_of(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    return data;
}

void verify(benchmark::State& state, mt::minisign_algorithm algorithm) {
    const auto data = file_of(static_cast<std::size_t>(state.range(0)));
    mt::minisign_tool tool;
    const auto signature = tool.sign(data, mt::updater_secret_key(), algorithm);
    const auto key =
        *desk::util::minisign_key::from_file_text(mt::read_file(mt::updater_public_key()));
    for (auto _ : state) {
        auto verified = key.verify_file_text(desk::util::as_bytes(data), signature);
        if (!verified)
            state.SkipWithError(verified.error().message.c_str());
        benchmark::DoNotOptimize(verified);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void prehashed(benchmark::State& state) {
    verify(state, mt::minisign_algorithm::prehashed);
}
void legacy(benchmark::State& state) {
    verify(state, mt::minisign_algorithm::legacy);
}

BENCHMARK(prehashed)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(legacy)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
