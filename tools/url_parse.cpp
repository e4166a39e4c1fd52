// url-parse: reads JSON lines {"input": ..., "base": ... or null} on standard input and writes
// one JSON line per input line: the URL API's getters of the parsed URL, or
// {"failure": true, "message": ...}. A line that is not such an object is answered with a
// failure too, so output lines always pair with input lines.

#include "desk/net/url.hpp"

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

nlohmann::json failure(std::string message) {
    return {{"failure", true}, {"message", std::move(message)}};
}

nlohmann::json describe(const std::string& line) {
    auto request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("input") ||
        !request["input"].is_string())
        return failure("expected {\"input\": string, \"base\": string or null}");
    const auto& base = request.contains("base") ? request["base"] : nlohmann::json();
    if (!base.is_null() && !base.is_string())
        return failure("\"base\" must be a string or null");

    auto input = request["input"].get<std::string>();
    auto parsed = base.is_null() ? desk::net::url::parse(input)
                                 : desk::net::url::parse(input, base.get<std::string>());
    if (!parsed)
        return failure(parsed.error().message);
    const auto& u = *parsed;
    return {{"href", u.href()},         {"protocol", u.protocol()}, {"username", u.username()},
            {"password", u.password()}, {"host", u.host()},         {"hostname", u.hostname()},
            {"port", u.port()},         {"pathname", u.pathname()}, {"search", u.search()},
            {"hash", u.hash()}};
}

} // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty())
            continue;
        std::cout << describe(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << '\n';
    }
    return 0;
}
