// URL parsing speed in nanoseconds per URL over the WPT inputs (urltestdata.json, the hosts of
// toascii.json as "https://{host}/x") and our corpus, each parsed against its base string when it
// has one. url_bench.mjs beside this file measures Node's built-in URL on the same inputs.
//
// Usage: url_bench [source dir]   (default: the source tree this was built from)

#include "desk/net/url.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

struct input {
    std::string text;
    std::optional<std::string> base;
};

nlohmann::json load(const std::string& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

std::vector<input> load_inputs(const std::string& source) {
    std::vector<input> inputs;
    auto add = [&](const nlohmann::json& t) {
        inputs.push_back(
            {t["input"].get<std::string>(),
             t["base"].is_null() ? std::nullopt : std::optional(t["base"].get<std::string>())});
    };
    for (const auto& t : load(source + "/tests/data/wpt/urltestdata.json"))
        if (t.is_object())
            add(t);
    for (const auto& t : load(source + "/tests/data/wpt/toascii.json"))
        if (t.is_object())
            inputs.push_back({"https://" + t["input"].get<std::string>() + "/x", std::nullopt});
    std::ifstream corpus(source + "/tests/desk/net/url_corpus.jsonl");
    for (std::string line; std::getline(corpus, line);)
        if (!line.empty())
            add(nlohmann::json::parse(line));
    return inputs;
}

// Parses every input once; returns the number that parsed, so the work cannot be dropped.
std::size_t parse_all(const std::vector<input>& inputs) {
    std::size_t parsed = 0;
    for (const auto& in : inputs) {
        auto u = in.base ? desk::net::url::parse(in.text, std::string_view(*in.base))
                         : desk::net::url::parse(in.text);
        parsed += u.has_value() ? u->href().size() != 0 : 0;
    }
    return parsed;
}

// Nanoseconds per URL, the best of several rounds.
double measure(const std::vector<input>& inputs, std::size_t& sink) {
    constexpr int rounds = 15;
    constexpr int passes = 200; // passes over all inputs in one timed round
    sink += parse_all(inputs);
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < passes; ++i)
            sink += parse_all(inputs);
        std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / (static_cast<double>(passes) * inputs.size()));
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    std::string source = argc > 1 ? argv[1] : KESTROW_SOURCE_DIR;
    auto inputs = load_inputs(source);
    std::vector<input> valid;
    for (const auto& in : inputs)
        if (in.base ? desk::net::url::parse(in.text, std::string_view(*in.base))
                    : desk::net::url::parse(in.text))
            valid.push_back(in);
    std::size_t sink = 0;
    double all = measure(inputs, sink);
    double ok = measure(valid, sink);
    std::printf("desk::net::url: %zu inputs, %.1f ns per URL; the %zu that parse: %.1f ns per URL "
                "(best of 15 rounds; %zu)\n",
                inputs.size(), all, valid.size(), ok, sink % 10);
    return 0;
}
