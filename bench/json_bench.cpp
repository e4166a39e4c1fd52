// What the strict layer costs over nlohmann's own parser: a sign-in answer (a few hundred bytes)
// and a 1 MiB array of small objects, each parsed by nlohmann directly and by json::parse, plus
// reading the answer as a record and writing values back.

#include "desk/util/json.hpp"
#include "desk/util/json_record.hpp"

#include <benchmark/benchmark.h>
#include <optional>
#include <string>

namespace {

namespace json = desk::util::json;

struct Person {
    std::string id, email, name, role;
    std::optional<std::string> title, avatar_url;
};

constexpr auto json_record(json::tag<Person>) {
    return json::record<Person>(
        "Person", json::field("id", &Person::id), json::field("email", &Person::email),
        json::field("name", &Person::name), json::field("role", &Person::role),
        json::field("title", &Person::title), json::field("avatar_url", &Person::avatar_url));
}

struct Answer {
    std::string token;
    Person user;
};

constexpr auto json_record(json::tag<Answer>) {
    return json::record<Answer>("Answer", json::field("token", &Answer::token),
                                json::field("user", &Answer::user));
}

const std::string small_text =
    R"({"token":"qk_live_2b7f0c1d9e8a4f6b8c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f","user":{"id":"usr_01HZX3)"
    R"(Q8K9","email":"ada@example.org","name":"Ada Example","role":"admin","title":"Engineer",)"
    R"("avatar_url":null,"created":"2025-01-01T12:00:00Z"},"workspace":{"id":"ws_1","name":"Acme",)"
    R"("kind":"team"}})";

std::string large_text() {
    std::string text = "[";
    for (int i = 0; text.size() < (1u << 20); ++i) {
        if (i)
            text += ',';
        text += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) +
                R"(","score":)" + std::to_string(i * 0.25) + R"(,"tags":["a","b"],"ok":true})";
    }
    return text + "]";
}

void parse_nlohmann(benchmark::State& state, const std::string& text) {
    for (auto _ : state)
        benchmark::DoNotOptimize(json::value::parse(text));
    state.SetBytesProcessed(state.iterations() * text.size());
}

void parse_strict(benchmark::State& state, const std::string& text) {
    for (auto _ : state)
        benchmark::DoNotOptimize(json::parse(text));
    state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_small_nlohmann(benchmark::State& state) {
    parse_nlohmann(state, small_text);
}
void BM_small_strict(benchmark::State& state) {
    parse_strict(state, small_text);
}
void BM_small_record(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(json::parse_as<Answer>(small_text));
    state.SetBytesProcessed(state.iterations() * small_text.size());
}
void BM_large_nlohmann(benchmark::State& state) {
    parse_nlohmann(state, large_text());
}
void BM_large_strict(benchmark::State& state) {
    parse_strict(state, large_text());
}
void BM_large_dump(benchmark::State& state) {
    const auto text = large_text();
    const auto v = json::parse(text).value();
    for (auto _ : state)
        benchmark::DoNotOptimize(json::dump(v));
    state.SetBytesProcessed(state.iterations() * text.size());
}

BENCHMARK(BM_small_nlohmann);
BENCHMARK(BM_small_strict);
BENCHMARK(BM_small_record);
BENCHMARK(BM_large_nlohmann);
BENCHMARK(BM_large_strict);
BENCHMARK(BM_large_dump);

} // namespace

BENCHMARK_MAIN();
