// Runs the web-platform-tests URL data: every parsing case of urltestdata.json and every host of
// toascii.json. Cases that are known not to pass are listed below with the reason; a listed case
// that starts passing fails the test so that the list stays true.

#include "desk/net/form_urlencoded.hpp"
#include "desk/net/url.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace desk::net {
namespace {

using nlohmann::json;

json load(const char* name) {
    std::ifstream in(std::string(KESTROW_SOURCE_DIR) + "/tests/data/wpt/" + name);
    return json::parse(in);
}

// Inputs (UTF-8) whose expected result we do not produce, with the reason.
const std::map<std::string, std::string>& known_url_failures() {
    static const std::map<std::string, std::string> cases = {};
    return cases;
}

// The UTS #46 data of the ICU on this system (ICU 72, Unicode 15.0) predates these mappings.
const std::map<std::string, std::string>& known_host_failures() {
    static const std::string newer_data =
        "needs UTS #46 data newer than the system ICU 72 (Unicode 15.0): ";
    static const std::map<std::string, std::string> cases = {
        {"look\u180eout.net", newer_data + "U+180E is ignored"},
        {"look\u206bout.net", newer_data + "U+206B is ignored"},
        {"\u04c0.com", newer_data + "U+04C0 maps to U+04CF"},
        {"\U0002f868.com", newer_data + "U+2F868 maps to U+36FC"},
        {"\u2183.com", newer_data + "U+2183 maps to U+2184"},
        {"\u1e9e.com", newer_data + "U+1E9E maps to U+00DF"},
        {"\u1e9e.foo.com", newer_data + "U+1E9E maps to U+00DF"},
    };
    return cases;
}

// Returns "" when `parsed` matches the expectation of `test`, else what differs.
std::string compare_url(const json& test, const result<url>& parsed) {
    if (test.contains("failure")) {
        return parsed ? "parsed as " + parsed->href() + ", expected failure" : "";
    }
    if (!parsed)
        return "failed: " + parsed.error().message;
    const url& u = *parsed;
    std::string diff;
    auto check = [&](const char* key, std::string_view got) {
        if (test.contains(key) && test[key].get<std::string>() != got)
            diff += std::string(key) + ": got \"" + std::string(got) + "\" expected \"" +
                    test[key].get<std::string>() + "\"; ";
    };
    check("href", u.href());
    check("protocol", u.protocol());
    check("username", u.username());
    check("password", u.password());
    check("host", u.host());
    check("hostname", u.hostname());
    check("port", u.port());
    check("pathname", u.pathname());
    check("search", u.search());
    check("hash", u.hash());
    check("origin", u.origin());
    check("searchParams", serialize_form_urlencoded(parse_form_urlencoded(u.query().value_or(""))));
    return diff;
}

struct tally {
    int passed = 0;
    int known = 0;
    int total = 0;
};

void report(const char* what, const tally& t) {
    std::printf("%s: %d of %d cases pass (%d listed as known failures)\n", what, t.passed, t.total,
                t.known);
}

void account(tally& t, const std::string& input, const std::string& diff,
             const std::map<std::string, std::string>& known) {
    ++t.total;
    auto listed = known.find(input);
    if (diff.empty()) {
        ++t.passed;
        EXPECT_EQ(listed, known.end()) << "listed as failing but passes: " << input;
    } else if (listed != known.end()) {
        ++t.known;
    } else {
        ADD_FAILURE() << "input \"" << input << "\": " << diff;
    }
}

TEST(url_conformance, urltestdata) {
    tally t;
    for (const json& test : load("urltestdata.json")) {
        if (!test.is_object())
            continue;
        auto input = test["input"].get<std::string>();
        result<url> parsed = test["base"].is_null()
                                 ? url::parse(input)
                                 : url::parse(input, test["base"].get<std::string>());
        account(t, input, compare_url(test, parsed), known_url_failures());
    }
    report("urltestdata", t);
}

TEST(url_conformance, toascii) {
    tally t;
    for (const json& test : load("toascii.json")) {
        if (!test.is_object())
            continue;
        auto input = test["input"].get<std::string>();
        auto parsed = url::parse("https://" + input + "/x");
        std::string diff;
        if (test["output"].is_null()) {
            if (parsed)
                diff = "parsed as " + parsed->href() + ", expected failure";
        } else if (!parsed) {
            diff = "failed: " + parsed.error().message;
        } else {
            auto output = test["output"].get<std::string>();
            if (parsed->host() != output || parsed->hostname() != output ||
                parsed->pathname() != "/x" || parsed->href() != "https://" + output + "/x")
                diff = "got " + parsed->href() + ", expected host " + output;
        }
        account(t, input, diff, known_host_failures());
    }
    report("toascii", t);
}

} // namespace
} // namespace desk::net
