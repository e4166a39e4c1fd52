#include "shell/lib.hpp"

#include "desk/core/app_protocol.hpp"
#include "desk/core/notification.hpp"
#include "desk/plugins/autostart_plugin.hpp"
#include "desk/plugins/deep_link_plugin.hpp"
#include "desk/plugins/opener_plugin.hpp"
#include "desk/plugins/window_state_plugin.hpp"
#include "desk/util/json.hpp"
#include "shell/auth.hpp"
#include "shell/config.hpp"
#include "shell/links.hpp"
#include "shell/updates.hpp"

#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

namespace quorin_shell {

std::shared_ptr<bundle::Bundles> take_assets(desk::context& context) {
    // The context never goes without a provider, not even while the choice is made.
    auto builtin = std::exchange(context.assets, std::make_unique<bundle::EmptyAssets>());
    auto [served, bundles] = bundle::assets(std::move(builtin));
    context.assets = std::move(served);
    return bundles;
}

void on_second_instance(desk::app& app, std::vector<std::string> args, std::string) {
    focus_main(app);
    for (std::size_t n = 1; n < args.size(); ++n)
        handle_url(app, args[n]);
}

desk::builder builder(std::shared_ptr<bundle::Bundles> bundles,
                      desk::plugins::second_instance_callback second_instance) {
    namespace plugins = desk::plugins;
    // The keyring read runs from here on, beside the rest of start-up.
    auto auth = auth::Auth::create();
    auth->load();

    desk::builder b;
    b.plugin(std::make_unique<plugins::single_instance_plugin>(std::move(second_instance)))
        .plugin(std::make_unique<plugins::deep_link_plugin>())
        .plugin(std::make_unique<desk::notification_plugin>())
        .plugin(std::make_unique<plugins::opener_plugin>())
        .plugin(std::make_unique<plugins::autostart_plugin>())
        .plugin(std::make_unique<desk::updater_plugin>())
        .plugin(std::make_unique<plugins::window_state_plugin>(plugins::window_state_flags::all));
    // Shared state, in this order; the notification and download maps join after the web-bundle
    // state.
    b.manage(std::move(auth));
    b.manage(std::move(bundles));
    return b;
}

namespace {

constexpr std::string_view main_label = "main";

std::uint32_t logical(double size) {
    return static_cast<std::uint32_t>(std::lround(size));
}

} // namespace

void focus_main(const desk::app& app) {
    auto window = app.get_window(main_label);
    if (!window)
        return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->focus();
}

std::string startup_script(std::string_view api, std::string_view auth, std::string_view product,
                           std::string_view version) {
    namespace json = desk::util::json;
    json::ordered object = json::ordered::object();
    object["api"] = api;
    object["app"] = config::app_version;
    object["auth"] = auth;
    object["product"] = product;
    object["shell"] = updates::SHELL;
    object["version"] = version;
    return "window.__QUORIN_DESKTOP__ = Object.freeze(" + json::dump(object) + ");";
}

desk::result<void> setup(desk::app& app, const std::shared_ptr<bundle::Bundles>& bundles) {
    (void)config::spec(); // stops the program here when the site description is missing
    if (auto opened = open_window(app, *bundles); !opened)
        return opened;
    auto listening = app.plugin<desk::notification_plugin>().on_action(
        [app](const desk::notification_action& action) { on_action(app, action); });
    if (!listening)
        return listening;
    app.listen(std::string(desk::plugins::deep_link_plugin::new_url_event),
               [app](const desk::event& event) { on_open_url(app, event); });
    if (auto links = app.plugin<desk::plugins::deep_link_plugin>().get_current())
        for (const auto& link : *links)
            handle_url(app, link);
    // The "Open at Login" check mark takes the launch-at-login state once the menu holds it.
    return {};
}

desk::result<void> open_window(desk::app& app, const bundle::Bundles& bundles) {
    auto last_page = std::make_shared<LastPage>();
    const auto& spec = config::spec();
    desk::window_builder b(std::string(main_label), "index.html");
    b.title(std::string(spec.name))
        .inner_size(logical(spec.width), logical(spec.height))
        .min_inner_size(logical(spec.min_width), logical(spec.min_height))
        .initialization_script(
            startup_script(config::api_base(), config::auth_base(), spec.slug, bundles.active))
        .on_navigation(
            [app](const desk::webview&, std::string_view url) { return on_navigation(app, url); })
        .on_new_window([app](const desk::webview&, const desk::new_window_request& request) {
            on_new_window(app, request);
        })
        .on_page_load([app, last_page](const desk::webview& view, std::string_view url,
                                       desk::page_load_event event) {
            on_page_load(app, view, *last_page, url, event);
        })
        .on_download([app](const desk::webview&, desk::download_event& event) {
            return on_download(app, event);
        });
    // The window is found again by its label whenever it is needed.
    auto window = b.build(app);
    if (!window)
        return std::unexpected(window.error());
    return {};
}

bool on_navigation(const desk::app& app, std::string_view url) {
    auto parsed = desk::net::url::parse(url);
    return parsed && links::allow_navigation(app, *parsed);
}

void on_new_window(const desk::app& app, const desk::new_window_request& request) {
    if (auto parsed = desk::net::url::parse(request.url))
        links::new_window(app, *parsed);
}

void on_page_load(const desk::app& app, const desk::webview& view, LastPage& last_page,
                  std::string_view url, desk::page_load_event event) {
    auto parsed = desk::net::url::parse(url);
    bool own = parsed && links::in_app(*parsed);
    if (event == desk::page_load_event::finished) {
        if (own) {
            auto page = last_page.acquire();
            if (!page.poisoned())
                *page = *parsed;
        }
        return;
    }
    if (own)
        return;
    if (parsed)
        links::open_outside(app, *parsed);
    std::optional<desk::net::url> back;
    {
        auto page = last_page.acquire();
        if (!page.poisoned())
            back = *page;
    }
    (void)view.navigate(back ? back->href() : std::string(desk::app_root_url));
}

bool on_download(const desk::app&, desk::download_event&) {
    return true;
}

int run(desk::app app) {
    return app.run(on_run_event);
}

void on_run_event(desk::app& app, desk::run_event& event) {
    if (std::holds_alternative<desk::reopen_event>(event)) {
        focus_main(app);
        return;
    }
    auto* close = std::get_if<desk::close_requested_event>(&event);
    if (!close || close->label != main_label)
        return;
    close->prevent_close();
    auto window = app.get_window(main_label);
    if (!window)
        return;
    auto fullscreen = window->is_fullscreen();
    if (!fullscreen || !*fullscreen) {
        (void)window->hide();
        return;
    }
    (void)window->set_fullscreen(false);
    try {
        std::thread(hide_after_fullscreen, *window).detach();
    } catch (const std::system_error&) {
        desk::fatal("failed to spawn thread");
    }
}

void hide_after_fullscreen(desk::window window) {
    using namespace std::chrono_literals;
    for (int poll = 0; poll < 40; ++poll) {
        std::this_thread::sleep_for(50ms);
        auto fullscreen = window.is_fullscreen();
        if (!fullscreen || !*fullscreen)
            break;
    }
    std::this_thread::sleep_for(750ms);
    (void)window.hide();
}

void handle_url(const desk::app& app, std::string_view text) {
    if (auth::handle_return(app, text, focus_main))
        return;
    auto url = desk::net::url::parse(text);
    if (!url)
        return;
    if (auto route = links::app_path(*url))
        links::open_in_app(app, std::move(*route));
}

void on_open_url(const desk::app& app, const desk::event& event) {
    if (!event.payload.is_array())
        return;
    std::vector<std::string> texts;
    for (const auto& element : event.payload) {
        if (!element.is_string())
            return;
        auto url = desk::net::url::parse(element.get<std::string>());
        if (!url)
            return;
        texts.push_back(url->href());
    }
    for (const auto& text : texts)
        handle_url(app, text);
}

void on_action(const desk::app&, const desk::notification_action&) {
    // Notifications, and what a click on one opens, come with their own module.
}

} // namespace quorin_shell
