#pragma once

// Applications on the GTK platform in tests: the application's loop runs on the test's main
// thread (where GTK was initialised) and a driver thread acts on it as a user and the page would,
// waiting for what the loop does.

#include "desk/core/app.hpp"
#include "desk/gtk/gtk_platform.hpp"
#include "gui_session.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace desk::gtk::testing {

// The application's files, from a map of key -> text.
class map_assets final : public asset_provider {
public:
    explicit map_assets(std::map<std::string, std::string> files)
        : m_files(std::move(files)) {}

    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
        auto found = m_files.find(std::string(key));
        if (found == m_files.end())
            return std::nullopt;
        return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
    }
    asset_sequence iter() const override {
        return [it = m_files.begin(), end = m_files.end()]() mutable -> std::optional<asset> {
            if (it == end)
                return std::nullopt;
            auto& [key, text] = *it++;
            return asset{key, std::vector<std::uint8_t>(text.begin(), text.end())};
        };
    }
    std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }

private:
    std::map<std::string, std::string> m_files;
};

// A context named "Test App" serving `files`, which grants `keys` to the application's own
// pages in window "main".
inline context test_context(std::map<std::string, std::string> files,
                            std::vector<std::string> keys = {"plugin:event|listen",
                                                             "plugin:event|unlisten",
                                                             "plugin:app|name"}) {
    context ctx;
    ctx.config.product_name = "Test App";
    ctx.config.identifier = "org.example.desk-test";
    ctx.package.name = "test-app";
    ctx.package.version = *util::semver::parse("1.2.3");
    ctx.assets = std::make_unique<map_assets>(std::move(files));
    for (auto& key : keys)
        ctx.permissions.commands.allowed[key] = {
            command_grant{origin_context::local, {*glob_pattern::parse("main")}, {}}};
    return ctx;
}

// The driver thread's view of a running application.
class driver {
public:
    driver(std::shared_ptr<gtk::platform> platform, app application)
        : m_platform(std::move(platform))
        , m_app(std::move(application)) {}

    [[nodiscard]] gtk::platform& platform() const { return *m_platform; }
    [[nodiscard]] const desk::app& app() const { return m_app; }

    // Runs fn on the main thread and waits for its value.
    template <class F>
    auto on_main(F fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (m_platform->on_main_thread())
            return fn();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        m_platform->post([promise, fn = std::move(fn)]() mutable {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise->set_value();
            } else {
                promise->set_value(fn());
            }
        });
        try {
            return future.get();
        } catch (const std::future_error&) {
            ADD_FAILURE() << "the loop ended before a task of the driver ran";
            if constexpr (!std::is_void_v<R>)
                return R{};
        }
    }

    // Checks `done` on the main thread until it holds; false after the time-out, which only
    // ends a test that would otherwise hang.
    bool until(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!on_main(done)) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The JSON text of a script's value in window `label`'s page ("undefined" without one),
    // awaited when it is a promise; a thrown error gives "error: " and its message.
    std::string evaluate(const std::string& script, std::string_view label = "main") {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        on_main([&, promise] {
            WebKitWebView* view = m_platform->web_view(label);
            if (!view) {
                promise->set_value("error: no window " + std::string(label));
                return;
            }
            std::string body = "return await (async () => { return (" + script + "); })();";
            webkit_web_view_call_async_javascript_function(
                view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* async, gpointer data) {
                    std::unique_ptr<std::shared_ptr<std::promise<std::string>>> p(
                        static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
                    GError* error = nullptr;
                    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                        WEBKIT_WEB_VIEW(source), async, &error);
                    if (!value) {
                        (*p)->set_value(std::string("error: ") + error->message);
                        g_error_free(error);
                        return;
                    }
                    char* json = jsc_value_to_json(value, 0);
                    (*p)->set_value(json ? json : "undefined");
                    g_free(json);
                    g_object_unref(value);
                },
                new std::shared_ptr<std::promise<std::string>>(promise));
        });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return "error: the script did not finish";
        return future.get();
    }

    // Waits until window `label` shows a page that has finished loading at `url`.
    bool loaded(const std::string& url, std::string_view label = "main") {
        return until([&] {
            WebKitWebView* view = m_platform->web_view(label);
            const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
            return uri && uri == url && !webkit_web_view_is_loading(view);
        });
    }

private:
    std::shared_ptr<gtk::platform> m_platform;
    desk::app m_app;
};

// Builds the application on this thread on a GTK platform and runs its loop here while `drive`
// runs on a thread of its own; when `drive` returns the application is asked to exit (unless it
// has already). Returns the application's exit code.
inline int run_app(builder b, context ctx, const std::function<void(driver&)>& drive,
                   run_event_handler on_event = {}, std::vector<std::string> args = {"desk-test"}) {
    ensure_display();
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    auto platform = make_platform(static_cast<int>(argv.size()), argv.data());
    if (!platform) {
        ADD_FAILURE() << platform.error().message;
        return -1;
    }
    auto built = b.build(std::move(ctx), *platform);
    if (!built) {
        ADD_FAILURE() << built.error().message;
        return -1;
    }
    app application = *built;
    std::thread driving([&, platform = *platform, application] {
        driver d(platform, application);
        drive(d);
        application.exit(0);
    });
    int code = application.run(std::move(on_event));
    driving.join();
    return code;
}

} // namespace desk::gtk::testing
