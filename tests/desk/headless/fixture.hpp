/*
 * Supplies headless bridge tests with a ready application context, a setup hook that opens the one
 * window that context grants commands to, and a way to turn any call outcome into a single string,
 * so that resolved values, errors and missing answers all compare with one EXPECT_EQ.
 */
#pragma once

#include "desk/core/app.hpp"
#include "desk/core/app_protocol.hpp"
#include "desk/headless/harness.hpp"
#include "desk/headless/no_assets.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace desk_test {

// Lines written down by hooks on any thread, read by the test.
struct journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard guard(mutex);
        lines.push_back(std::move(line));
    }
    // Returns a copy, so the test reads a snapshot while hooks on other threads keep adding.
    std::vector<std::string> get() {
        std::lock_guard guard(mutex);
        return lines;
    }
};

// No grant from make_context covers this origin, so calls from it are refused.
inline constexpr std::string_view foreign_origin = "https://elsewhere.example";

// Grants `keys` to pages of the application's own origin in window "main".
inline desk::context
make_context(std::vector<std::string> keys = {
                 "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                 "plugin:event|emit_to", "plugin:app|name", "plugin:app|version",
                 "plugin:app|identifier", "plugin:app|desk_version", "plugin:window|inner_size",
                 "plugin:nothing|here"}) {
    desk::context ctx;
    ctx.config.product_name = "Test App";
    ctx.config.identifier = "org.example.test";
    ctx.package.name = "test-app";
    ctx.package.version = *desk::util::semver::parse("1.2.3");
    ctx.assets = std::make_unique<desk::headless::no_assets>();
    // Each key gets a single grant for the local origin and for windows matching the pattern main.
    for (auto& key : keys)
        ctx.permissions.commands.allowed[key] = {desk::command_grant{
            desk::origin_context::local, {*desk::glob_pattern::parse("main")}, {}}};
    return ctx;
}

// A setup hook that opens window "main".
inline desk::setup_hook open_main() {
    return [](desk::app& a) -> desk::result<void> {
        auto w = desk::window_builder("main", "index.html").title("Main").build(a);
        if (!w)
            return std::unexpected(w.error());
        return {};
    };
}

// Folds the three outcomes into one string: no answer, a resolved value as <resolved JSON>, or the
// rejection, given raw when it is a string and as JSON otherwise.
inline std::string error_text(const std::optional<desk::call_outcome>& outcome) {
    if (!outcome)
        return "<no answer>";
    if (*outcome)
        return "<resolved " + (*outcome)->dump() + ">";
    return outcome->error().is_string() ? outcome->error().get<std::string>()
                                        : outcome->error().dump();
}

} // namespace desk_test
