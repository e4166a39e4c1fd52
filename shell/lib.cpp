#include "shell/lib.hpp"

#include "desk/core/app_protocol.hpp"
#include "desk/core/fatal.hpp"
#include "desk/core/notification.hpp"
#include "desk/plugins/autostart_plugin.hpp"
#include "desk/plugins/deep_link_plugin.hpp"
#include "desk/plugins/files.hpp"
#include "desk/plugins/notification_plugin.hpp"
#include "desk/plugins/opener_plugin.hpp"
#include "desk/plugins/window_state_plugin.hpp"
#include "desk/util/json.hpp"
#include "desk/util/json_record.hpp"
#include "desk/util/utf8.hpp"
#include "shell/app_update.hpp"
#include "shell/auth.hpp"
#include "shell/config.hpp"
#include "shell/links.hpp"
#include "shell/menu.hpp"
#include "shell/updates.hpp"

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cmath>
#include <mutex>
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
                      desk::plugins::second_instance_callback second_instance,
                      desk::plugins::deep_link_plugin::options deep_links) {
    namespace plugins = desk::plugins;
    // The keyring read runs from here on, beside the rest of start-up.
    auto auth = auth::Auth::create();
    auth->load();

    desk::builder b;
    b.plugin(std::make_unique<plugins::single_instance_plugin>(std::move(second_instance)))
        .plugin(std::make_unique<plugins::deep_link_plugin>(std::move(deep_links)))
        .plugin(std::make_unique<desk::notification_plugin>())
        .plugin(std::make_unique<plugins::opener_plugin>())
        .plugin(std::make_unique<plugins::autostart_plugin>())
        .plugin(std::make_unique<desk::updater_plugin>())
        .plugin(std::make_unique<plugins::window_state_plugin>(plugins::window_state_flags::all));
    // Shared state, in this order.
    b.manage(std::move(auth));
    b.manage(std::move(bundles));
    b.manage(Notes{});
    b.manage(Downloads{});
    return b;
}

namespace {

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
    // The page's notification commands show through the plug-in's service: the desktop's, in
    // place before the page can call.
    (void)desk::plugins::notifications(app);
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
    // A launch-at-login state that cannot be read counts as off; without a menu, nothing to mark.
    menu::login_changed(app, autostart_get(app));
    bundle::start_checks(app, bundles);
    app_update::start_checks(app);
    return {};
}

desk::result<void> open_window(desk::app& app, const bundle::Bundles& bundles) {
    auto last_page = std::make_shared<LastPage>();
    auto reloads = std::make_shared<Reloads>();
    const auto& spec = config::spec();
    desk::window_builder b(std::string(main_label), "index.html");
    b.title(std::string(spec.name))
        .inner_size(logical(spec.width), logical(spec.height))
        .min_inner_size(logical(spec.min_width), logical(spec.min_height))
        .initialization_script(
            startup_script(config::api_base(), config::auth_base(), spec.slug, bundles.active))
        .initialization_script(desk::notification_plugin::page_script())
        .on_navigation([app](const desk::webview&, const desk::navigation_request& request) {
            return on_navigation(app, request);
        })
        .on_new_window([app](const desk::webview&, const desk::new_window_request& request) {
            on_new_window(app, request);
        })
        .on_page_load([app, last_page](const desk::webview& view, std::string_view url,
                                       desk::page_load_event event) {
            on_page_load(app, view, *last_page, url, event);
        })
        .on_download([app](const desk::webview&, desk::download_event& event) {
            return on_download(app, event);
        })
        .on_web_process_ended([app, last_page, reloads](const desk::webview& view,
                                                        const desk::web_process_ended& ended) {
            on_web_process_ended(app, view, *last_page, *reloads, ended);
        });
    // The window is found again by its label whenever it is needed.
    auto window = b.build(app);
    if (!window)
        return std::unexpected(window.error());
    return {};
}

bool on_navigation(const desk::app& app, const desk::navigation_request& request) {
    auto parsed = desk::net::url::parse(request.url);
    return parsed && links::allow_navigation(app, *parsed,
                                             request.user_gesture ? links::initiator::user
                                                                  : links::initiator::page);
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
        // Only a page of the application's origin is one to return to: not about:blank or a
        // data: document, nor another site's address, under which WebKit shows its error page.
        if (parsed && links::on_app_origin(*parsed)) {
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

bool Reloads::allow(desk::clock::time_point now) {
    while (!m_times.empty() && now - m_times.front() >= period)
        m_times.pop_front();
    if (m_times.size() >= limit)
        return false;
    m_times.push_back(now);
    return true;
}

void on_web_process_ended(const desk::app& app, const desk::webview& view, LastPage& last_page,
                          Reloads& reloads, const desk::web_process_ended& ended) {
    std::string line = std::string(config::spec().name) + ": the web process of window " +
                       view.label() +
                       (ended.reason == desk::web_process_end::exceeded_memory_limit
                            ? " went over its memory limit"
                            : " crashed");
    if (!reloads.allow(app.clock().now())) {
        desk::report_line(line + "; it ended " + std::to_string(Reloads::limit + 1) +
                          " times within " + std::to_string(Reloads::period.count()) +
                          " seconds, so its page is not loaded again");
        return;
    }
    // The page's own address goes on only when it is the application's: the window may have
    // ended on a page that the guard was about to send back.
    std::optional<desk::net::url> back;
    if (auto shown = desk::net::url::parse(ended.url); shown && links::on_app_origin(*shown)) {
        back = std::move(*shown);
    } else {
        auto page = last_page.acquire();
        if (!page.poisoned())
            back = *page;
    }
    const std::string address = back ? back->href() : std::string(desk::app_root_url);
    desk::report_line(line + "; loading " + address + " again");
    (void)view.navigate(address);
}

namespace {

// Chooses a free name for `name` in `folder` and reserves it for a download, in place of the
// reservation of `replacing` when there is one. The reservations are held for the choice: the
// names it skips must not change under it.
desk::result<std::filesystem::path> reserve_destination(Downloads& downloads,
                                                        const std::filesystem::path& folder,
                                                        const std::string& name,
                                                        const std::filesystem::path& replacing) {
    auto reserved = downloads.reserved->acquire();
    if (reserved.poisoned())
        return free_destination(folder, name);
    if (!replacing.empty())
        reserved->erase(reservation_key(replacing));
    auto chosen = free_destination(folder, name, [&](const std::filesystem::path& candidate) {
        return reserved->contains(reservation_key(candidate));
    });
    if (chosen)
        reserved->insert_or_assign(reservation_key(*chosen), name);
    return chosen;
}

} // namespace

bool on_download(const desk::app& app, desk::download_event& event) {
    auto& downloads = app.state<Downloads>();
    if (auto* requested = std::get_if<desk::download_requested>(&event)) {
        const auto folder = app.downloads_dir();
        const auto name = download_name(download_source(requested->url, requested->destination));
        const auto refuse = [&](std::string why) {
            std::string line = std::string(config::spec().name) + ": the download " + name +
                               " was not saved: " + std::move(why);
            // The name comes from the server: no control character may break the line.
            std::replace_if(
                line.begin(), line.end(),
                [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }, '?');
            desk::report_line(line);
            return false;
        };
        // A fresh account may have no Downloads folder yet.
        if (auto created = desk::plugins::create_private_directories(folder); !created)
            return refuse(created.error().message);
        auto destination = reserve_destination(downloads, folder, name, {});
        if (!destination)
            return refuse(destination.error().message);
        requested->destination = *destination;
        auto remembered = downloads.targets->acquire();
        if (!remembered.poisoned())
            remembered->insert_or_assign(requested->url, std::move(*destination));
        return true;
    }
    if (auto* taken = std::get_if<desk::download_destination_taken>(&event)) {
        // The next name after the one the download was given, as if it had been taken from the
        // start; the taken name itself when its reservation is not known.
        std::string name = taken->destination.filename().string();
        {
            auto reserved = downloads.reserved->acquire();
            if (!reserved.poisoned())
                if (auto found = reserved->find(reservation_key(taken->destination));
                    found != reserved->end())
                    name = found->second;
        }
        auto destination = reserve_destination(downloads, taken->destination.parent_path(), name,
                                               taken->destination);
        if (!destination)
            return true;
        {
            auto remembered = downloads.targets->acquire();
            if (!remembered.poisoned())
                if (auto found = remembered->find(taken->url);
                    found != remembered->end() && found->second == taken->destination)
                    found->second = *destination;
        }
        taken->destination = std::move(*destination);
        return true;
    }
    auto& finished = std::get<desk::download_finished>(event);
    std::optional<std::filesystem::path> file = finished.path;
    if (!file) {
        auto remembered = downloads.targets->acquire();
        if (!remembered.poisoned())
            if (auto entry = remembered->extract(finished.url))
                file = std::move(entry.mapped());
    }
    if (file) {
        auto reserved = downloads.reserved->acquire();
        if (!reserved.poisoned())
            reserved->erase(reservation_key(*file));
    }
    if (finished.success && file)
        (void)app.plugin<desk::plugins::opener_plugin>().reveal_item_in_dir(app, *file);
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

// ---- Page commands ---------------------------------------------------------------------------

handler::handler(std::vector<std::string> names, desk::command_handler own)
    : m_names(std::move(names))
    , m_own(std::move(own)) {}

bool handler::operator()(desk::app& app, desk::page_call& call) {
    if (std::ranges::find(m_names, call.command) != m_names.end())
        return m_own && m_own(app, call);
    return dispatch(app, call);
}

namespace {

using reply = desk::result<desk::json>;

// The state object registered for the argument `key`, or the bridge's refusal.
template <class T>
desk::result<T*> state_arg(const desk::app& app, const desk::page_call& call,
                           std::string_view key) {
    if (auto* found = app.try_state<T>())
        return found;
    return desk::fail(desk::missing_state_text(key, call.command));
}

// The same for state the registry shares by reference count: the object itself.
template <class T>
desk::result<T*> shared_arg(const desk::app& app, const desk::page_call& call,
                            std::string_view key) {
    auto shared = state_arg<std::shared_ptr<T>>(app, call, key);
    if (!shared)
        return std::unexpected(shared.error());
    return (*shared)->get();
}

// The table's bodies: each decodes its arguments in the table's order, the first failure being
// the reply, then runs the command.

// notify answers once the desktop has shown the notification; the answer moves into the show.
void run_notify(desk::app& app, desk::page_call& call) {
    auto reject = [&](const desk::error& e) { call.answer.reject(e.message); };
    auto notes = state_arg<Notes>(app, call, "notes");
    if (!notes)
        return reject(notes.error());
    auto title = call.arg<std::string>("title");
    if (!title)
        return reject(title.error());
    auto body = call.arg<std::string>("body");
    if (!body)
        return reject(body.error());
    auto url = call.arg<std::optional<std::string>>("url");
    if (!url)
        return reject(url.error());
    // The outcome is taken by reference: GCC 12, inlining the move into a by-value copy, warns
    // that the copy's value may be uninitialised.
    notify(app, **notes, *title, *body, std::move(*url),
           [answer = std::move(call.answer)](desk::result<std::int32_t>&& id) mutable {
               if (id)
                   answer.resolve(*id);
               else
                   answer.reject(std::move(id.error().message));
           });
}

reply run_notify_permission(desk::app& app, const desk::page_call&) {
    return notify_permission(app);
}

reply run_notify_request(desk::app& app, const desk::page_call&) {
    return notify_request(app);
}

reply run_set_badge(desk::app& app, const desk::page_call& call) {
    auto count = call.arg<std::int64_t>("count");
    if (!count)
        return std::unexpected(count.error());
    set_badge(app, *count);
    return nullptr;
}

reply run_open_external(desk::app& app, const desk::page_call& call) {
    auto url = call.arg<std::string>("url");
    if (!url)
        return std::unexpected(url.error());
    if (auto opened = open_external(app, *url); !opened)
        return std::unexpected(opened.error());
    return nullptr;
}

reply run_autostart_get(desk::app& app, const desk::page_call&) {
    return autostart_get(app);
}

reply run_autostart_set(desk::app& app, const desk::page_call& call) {
    auto on = call.arg<bool>("on");
    if (!on)
        return std::unexpected(on.error());
    auto state = autostart_set(app, *on);
    if (!state)
        return std::unexpected(state.error());
    return *state;
}

reply run_auth_begin(desk::app& app, const desk::page_call& call) {
    auto auth = shared_arg<auth::Auth>(app, call, "auth");
    if (!auth)
        return std::unexpected(auth.error());
    auto again = call.arg<bool>("again");
    if (!again)
        return std::unexpected(again.error());
    auto begun = auth::auth_begin(**auth, *again, [&app](const std::string& url) {
        return app.plugin<desk::plugins::opener_plugin>().open_url(app, url);
    });
    if (!begun)
        return std::unexpected(begun.error());
    return nullptr;
}

reply run_auth_cancel(desk::app& app, const desk::page_call& call) {
    auto auth = shared_arg<auth::Auth>(app, call, "auth");
    if (!auth)
        return std::unexpected(auth.error());
    auth::auth_cancel(**auth);
    return nullptr;
}

reply run_auth_set_token(desk::app& app, const desk::page_call& call) {
    auto auth = shared_arg<auth::Auth>(app, call, "auth");
    if (!auth)
        return std::unexpected(auth.error());
    auto token = call.arg<std::optional<std::string>>("token");
    if (!token)
        return std::unexpected(token.error());
    auth::auth_set_token(**auth, std::move(*token));
    return nullptr;
}

reply run_bundle_info(desk::app& app, const desk::page_call& call) {
    auto bundles = shared_arg<bundle::Bundles>(app, call, "bundles");
    if (!bundles)
        return std::unexpected(bundles.error());
    return desk::util::json::encode(bundle::bundle_info(**bundles));
}

reply run_update_state(desk::app& app, const desk::page_call& call) {
    auto bundles = shared_arg<bundle::Bundles>(app, call, "bundles");
    if (!bundles)
        return std::unexpected(bundles.error());
    return desk::util::json::encode(app_update::update_state(**bundles));
}

reply run_bundle_restart(desk::app& app, const desk::page_call&) {
    bundle_restart(app);
    return nullptr;
}

struct command {
    std::string_view name;
    reply (*run)(desk::app&, const desk::page_call&);
};

// Every command but auth_token, which waits for the token state in a task of its own, and
// notify, which waits for the desktop without holding up the calling thread.
constexpr command commands[] = {
    {"notify_permission", run_notify_permission},
    {"notify_request", run_notify_request},
    {"set_badge", run_set_badge},
    {"open_external", run_open_external},
    {"autostart_get", run_autostart_get},
    {"autostart_set", run_autostart_set},
    {"auth_begin", run_auth_begin},
    {"auth_cancel", run_auth_cancel},
    {"auth_set_token", run_auth_set_token},
    {"bundle_info", run_bundle_info},
    {"update_state", run_update_state},
    {"bundle_restart", run_bundle_restart},
};

// Answers auth_token once the token state is known. The task owns the call; neither the call nor
// the task keeps the sign-in state alive. A task dropped unrun (the application ended) still
// answers, through the answer's own refusal.
asio::awaitable<void> answer_token(desk::app app, desk::page_call call) {
    auto auth = shared_arg<auth::Auth>(app, call, "auth");
    if (!auth) {
        call.answer.reject(auth.error().message);
        co_return;
    }
    auto token = co_await auth::auth_token(**auth);
    if (!token)
        call.answer.reject(token.error().message);
    else if (*token)
        call.answer.resolve(std::move(**token));
    else
        call.answer.resolve(nullptr);
}

} // namespace

bool handler::dispatch(desk::app& app, desk::page_call& call) {
    if (call.command == "auth_token") {
        app.spawn(answer_token(app, std::move(call)));
        return true;
    }
    if (call.command == "notify") {
        run_notify(app, call);
        return true;
    }
    const auto* entry = std::ranges::find(commands, call.command, &command::name);
    if (entry == std::ranges::end(commands))
        return false;
    auto outcome = entry->run(app, call);
    if (outcome)
        call.answer.resolve(std::move(*outcome));
    else
        call.answer.reject(std::move(outcome.error().message));
    return true;
}

desk::result<void> open_external(const desk::app& app, std::string_view url) {
    auto parsed = desk::net::url::parse(url);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (auto route = links::app_path(*parsed))
        links::open_in_app(app, std::move(*route));
    else
        links::open_outside(app, *parsed);
    return {};
}

bool autostart_get(const desk::app& app) {
    return app.plugin<desk::plugins::autostart_plugin>().is_enabled().value_or(false);
}

desk::result<bool> autostart_set(const desk::app& app, bool on) {
    const auto& autostart = app.plugin<desk::plugins::autostart_plugin>();
    if (auto changed = on ? autostart.enable() : autostart.disable(); !changed)
        return std::unexpected(changed.error());
    bool enabled = autostart.is_enabled().value_or(false);
    menu::login_changed(app, enabled);
    return enabled;
}

void bundle_restart(const desk::app& app) {
    app.request_restart();
}

// ---- Notifications and badge ------------------------------------------------------------------

Notes::Notes(Notes&& other) noexcept
    : urls(std::move(*other.urls.acquire()))
    , next_id(*other.next_id.acquire()) {}

desk::json to_json(const Clicked& clicked) {
    return {{"id", clicked.id},
            {"url", clicked.url ? desk::json(*clicked.url) : desk::json(nullptr)}};
}

namespace {

constexpr std::string_view poisoned_text = "poisoned lock: another task failed inside";

// 32-bit two's-complement arithmetic: the sum or difference wraps instead of overflowing.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// The first `count` code points of UTF-8 `text` (the page bridge hands over well-formed UTF-8).
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size(); ++end) {
        bool starts_char = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
        if (starts_char && seen++ == count)
            break;
    }
    return std::string(text.substr(0, end));
}

} // namespace

void notify(const desk::app& app, Notes& notes, std::string_view title, std::string_view body,
            std::optional<std::string> url, notify_done done) {
    std::int32_t id = 0;
    {
        auto next = notes.next_id.acquire();
        if (next.poisoned())
            return done(desk::fail(std::string(poisoned_text)));
        *next = wrapping_add(*next, 1);
        id = *next;
    }
    {
        auto urls = notes.urls.acquire();
        if (!urls.poisoned()) {
            if (urls->size() >= Notes::max_urls) {
                const auto oldest_kept = wrapping_add(id, -100);
                std::erase_if(*urls, [&](const auto& entry) { return entry.first <= oldest_kept; });
            }
            (*urls)[id] = url ? links::route(*url) : std::nullopt;
        }
    }
    desk::plugins::notifications(app).show_async(
        desk::notification{
            .id = id,
            .title = first_chars(title, max_title_chars),
            .body = first_chars(body, max_body_chars),
        },
        [id, done = std::move(done)](desk::result<std::int32_t> shown) mutable {
            if (!shown)
                return done(std::unexpected(shown.error()));
            done(id);
        });
}

std::string_view notify_permission(const desk::app& app) {
    (void)app.plugin<desk::notification_plugin>();
    return desk::notification_plugin::permission_state();
}

std::string_view notify_request(const desk::app& app) {
    return notify_permission(app);
}

void set_badge(const desk::app& app, std::int64_t count) {
    if (auto window = app.get_window(main_label))
        (void)window->set_badge_count(count);
}

void on_action(const desk::app& app, const desk::notification_action& action) {
    if (action.id != "tap" || !action.notification)
        return;
    // Once the loop has ended the tap has nowhere to go and is dropped.
    (void)app.run_on_main_thread(
        [id = action.notification->id](desk::app& a) { notification_tapped(a, id); });
}

void notification_tapped(const desk::app& app, std::int32_t id) {
    focus_main(app);
    std::optional<std::string> url;
    {
        auto urls = app.state<Notes>().urls.acquire();
        if (!urls.poisoned())
            if (auto found = urls->find(id); found != urls->end())
                url = found->second;
    }
    (void)app.emit(notification_clicked_event, to_json(Clicked{id, std::move(url)}));
}

// ---------------------------------------------------------------------------------------------
// Downloads

namespace {

// The characters with the Unicode White_Space property, in UTF-8.
constexpr std::array<std::string_view, 25> white_space = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

bool white_space_only(std::string_view text) {
    while (!text.empty()) {
        auto match = std::find_if(white_space.begin(), white_space.end(),
                                  [&](std::string_view space) { return text.starts_with(space); });
        if (match == white_space.end())
            return false;
        text.remove_prefix(match->size());
    }
    return true;
}

// The last component of `path` as a file name: none for an empty path, the root, or one that
// ends in "..". Empty and "." components are skipped, so "a/b/" and "a/b/." name "b".
std::optional<std::string_view> file_name(std::string_view path) {
    std::optional<std::string_view> last;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (!part.empty() && part != ".")
            last = part;
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    if (last == "..")
        return std::nullopt;
    return last;
}

// Anything at `path`, a symbolic link itself included: the web view would not write through a
// link, and one that dangles would still be in the way. A query that fails for any other reason
// (a folder that may not be read) finds nothing.
bool taken(const std::filesystem::path& path) {
    std::error_code error;
    (void)std::filesystem::symlink_status(path, error);
    return !error;
}

} // namespace

std::string download_name(std::string_view source) {
    std::string name(source);
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '/' || c == ':' || c == '\\'; }, '-');
    // "." and ".." would name the folder itself or its parent, not a file in it.
    if (name.empty() || name == "." || name == ".." || white_space_only(name))
        return "download";
    return name;
}

std::string download_source(std::string_view url, const std::filesystem::path& proposed) {
    if (auto name = file_name(proposed.native()))
        return desk::util::to_valid_utf8(*name);
    auto parsed = desk::net::url::parse(url);
    if (!parsed)
        return {};
    auto segments = parsed->path_segments();
    return segments.empty() ? std::string() : std::string(segments.back());
}

desk::result<std::filesystem::path>
free_destination(const std::filesystem::path& folder, std::string_view name,
                 const std::function<bool(const std::filesystem::path&)>& reserved) {
    const auto free = [&](const std::filesystem::path& candidate) {
        return !taken(candidate) && !(reserved && reserved(candidate));
    };
    auto dot = name.rfind('.');
    if (dot == 0 || dot == std::string_view::npos)
        dot = name.size();
    auto stem = name.substr(0, dot);
    auto extension = name.substr(dot);
    // An extension kept leaves room for the longest number and one character of the stem.
    constexpr std::size_t longest_number = std::string_view(" (999)").size();
    constexpr std::size_t longest_character = 4;
    if (extension.size() + longest_number + longest_character > desk::max_file_name) {
        stem = name;
        extension = {};
    }
    const auto fitted = [&](const std::string& number) {
        std::string text(
            desk::util::utf8_prefix(stem, desk::max_file_name - number.size() - extension.size()));
        text += number;
        text += extension;
        return text;
    };
    const auto numbered = [&](int n) { return fitted(" (" + std::to_string(n) + ")"); };
    const auto first = fitted("");
    if (free(folder / first))
        return folder / first;
    for (int n = 2; n <= 999; ++n) {
        auto candidate = folder / numbered(n);
        if (free(candidate))
            return candidate;
    }
    // The web view's engine, handed a name that is taken, fails the download and removes what
    // is there: the download fails here instead, and the file stays.
    std::string why = first;
    why.append(" and ").append(numbered(2)).append(" to ").append(numbered(999));
    why.append(" are all taken in ").append(folder.string());
    return desk::fail(std::move(why));
}

std::filesystem::path reservation_key(const std::filesystem::path& path) {
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(path, ignored);
    return (absolute.empty() ? path : absolute).lexically_normal();
}

} // namespace quorin_shell
