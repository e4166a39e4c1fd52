#pragma once

// An application whose windows "main" and "second" may call the framework's commands for
// objects pages make (resources, image, menu, tray) and listen to events.

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace desk_test {

using json = desk::json;

class PageObjects : public ::testing::Test {
protected:
    void SetUp() override {
        desk::builder b;
        b.setup([](desk::app& a) -> desk::result<void> {
            for (const char* label : {"main", "second"})
                if (auto w = desk::window_builder(label, "index.html").build(a); !w)
                    return std::unexpected(w.error());
            return {};
        });
        desk::context ctx = make_context({});
        for (std::string group : {"resources", "image", "menu", "tray", "event"})
            for (std::string command :
                 {"close", "new", "from_bytes", "from_path", "rgba", "size", "append", "prepend",
                  "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
                  "set_as_app_menu", "set_as_window_menu", "set_as_help_menu_for_nsapp",
                  "set_as_windows_menu_for_nsapp", "text", "set_text", "is_enabled",
                  "set_enabled", "is_checked", "set_checked", "set_accelerator", "set_icon",
                  "get_by_id", "remove_by_id", "set_icon_as_template",
                  "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                  "set_temp_dir_path", "set_title", "set_tooltip", "set_visible", "listen"})
                ctx.permissions.commands.allowed["plugin:" + group + "|" + command] = {
                    desk::command_grant{desk::origin_context::local,
                                        {*desk::glob_pattern::parse("*")},
                                        {}}};
        auto started = h.start(std::move(b), std::move(ctx));
        ASSERT_TRUE(started) << started.error().message;
        app = *started;
    }

    // The outcome of "plugin:{command}" from window `label`'s page, as text: the JSON the page
    // receives, or "error: " and the error's text.
    std::string call(const std::string& command, json args = json::object(),
                     std::string_view label = "main") {
        auto outcome = h.platform().call(label, "plugin:" + command, std::move(args));
        if (!outcome)
            return "<no answer>";
        if (*outcome)
            return (*outcome)->dump();
        return "error: " + error_text(outcome);
    }
    // The answer of a call that must succeed.
    json ok(const std::string& command, json args = json::object(),
            std::string_view label = "main") {
        auto outcome = h.platform().call(label, "plugin:" + command, std::move(args));
        EXPECT_TRUE(outcome && *outcome) << command << ": " << error_text(outcome);
        return outcome && *outcome ? **outcome : json();
    }
    // A new entry's resource id.
    std::uint32_t make(json args, std::string_view label = "main") {
        return ok("menu|new", std::move(args), label)["rid"].get<std::uint32_t>();
    }
    // The page starts loading another document.
    void reload(std::string_view label = "main") {
        ASSERT_TRUE(h.platform().deliver_page_load(label, "desk://localhost/index.html",
                                                   desk::page_load_event::started));
    }
    // The events window `label`'s page has received.
    std::vector<desk::headless::delivered_event> events(std::string_view label = "main") {
        h.platform().flush();
        return h.platform().window(label)->webview.events;
    }

    desk::headless::harness h;
    std::optional<desk::app> app;
};

// A 2 x 1 RGBA image's arguments for "image|new".
inline json two_pixels() {
    return {{"rgba", {255, 0, 0, 255, 0, 0, 255, 128}}, {"width", 2}, {"height", 1}};
}

} // namespace desk_test
