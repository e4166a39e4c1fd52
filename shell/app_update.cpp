#include "shell/app_update.hpp"

#include "desk/core/fatal.hpp"
#include "desk/plugins/notification_plugin.hpp"
#include "desk/plugins/updater_plugin.hpp"
#include "shell/config.hpp"
#include "shell/menu.hpp"
#include "shell/updates.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace quorin_shell::app_update {

desk::util::lock<std::optional<Ready>> INSTALLED;

namespace {

namespace json = desk::util::json;
using desk::plugins::updater;

// The updater of the check in flight, held in the application's state registry rather than by
// the check's task. The application's end stops the runtime's threads, then drops its state,
// then destroys the tasks: dropping the updater there cancels its requests while their
// completions can still be posted. An updater owned by its task would go only with the task,
// after the runtime, and its HTTP client would complete into a destroyed one.
//
// One check runs at a time: two installations at once could leave one build in place and the
// other in the record and the notices.
struct Running {
    std::mutex mutex;
    std::optional<updater> engine;
};
using RunningSlot = std::shared_ptr<Running>; // the registry holds the only owner

// The registry's slot, registered by its first user; null once the application has ended. The
// program's checks register it on the thread that starts them (check(), start_checks()).
const RunningSlot* running(const desk::app& app) {
    if (!app.try_state<RunningSlot>())
        app.manage(std::make_shared<Running>());
    return app.try_state<RunningSlot>();
}

// A check's claim on the slot, for the length of the check. The check holds the claim, which
// reaches the updater without owning it, so nothing of the check keeps the updater past the
// registry.
class Claim {
public:
    Claim(std::weak_ptr<Running> slot, updater& engine)
        : m_slot(std::move(slot))
        , m_engine(&engine) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    // Also runs when a task is destroyed unfinished after the registry has gone: the weak
    // reference then finds nothing.
    ~Claim() {
        std::optional<updater> gone; // dropped after the lock: its end joins its I/O thread
        if (auto slot = m_slot.lock()) {
            std::lock_guard guard(slot->mutex);
            gone.swap(slot->engine);
        }
    }

    updater& engine() const { return *m_engine; }

private:
    std::weak_ptr<Running> m_slot;
    updater* m_engine;
};

// Puts `made` in the slot; none when another check holds it.
std::optional<Claim> claim(const RunningSlot& slot, updater made) {
    std::lock_guard guard(slot->mutex);
    if (slot->engine)
        return std::nullopt;
    return std::optional<Claim>(std::in_place, slot, slot->engine.emplace(std::move(made)));
}

} // namespace

bool checking(const desk::app& app) {
    const auto* slot = app.try_state<RunningSlot>();
    if (!slot)
        return false;
    std::lock_guard guard((*slot)->mutex);
    return (*slot)->engine.has_value();
}

namespace {

// A copy of the record; none when the lock is poisoned.
std::optional<Ready> installed() {
    auto guard = INSTALLED.acquire();
    if (guard.poisoned())
        return std::nullopt;
    return *guard;
}

void record(const Ready& ready) {
    auto guard = INSTALLED.acquire();
    if (!guard.poisoned())
        *guard = ready;
}

// The updater of one check, built in the order the plug-in's operations are documented in:
// builder, endpoint, header, time-out, version test, build.
desk::result<updater> make_updater(const desk::app& app, desk::net::url endpoint) {
    auto builder = desk::plugins::updater_builder_for(app);
    if (!builder)
        return std::unexpected(builder.error());
    std::vector<desk::net::url> endpoints;
    endpoints.push_back(std::move(endpoint));
    if (auto replaced = builder->endpoints(std::move(endpoints)); !replaced)
        return std::unexpected(replaced.error());
    const auto& spec = config::spec();
    if (auto added = builder->header("User-Agent", std::string(spec.user_agent) + "/" +
                                                       std::string(config::app_version));
        !added)
        return std::unexpected(added.error());
    builder->timeout(request_timeout);
    builder->version_test(offer);
    return builder->build();
}

std::string endpoint_of(const CheckSettings& settings) {
    return settings.endpoint ? settings.endpoint() : updates::app_endpoint();
}

asio::awaitable<void> check_in_task(desk::app app, bool loud, CheckSettings settings) {
    co_await check_once(app, loud, std::move(settings));
}

asio::awaitable<void> periodic(desk::app app, CheckSettings settings) {
    co_await app.clock().sleep(first_check_delay);
    for (;;) {
        try {
            co_await check_once(app, false, settings);
        } catch (const std::exception& e) {
            // Nothing unforeseen (memory for a download) ends the schedule.
            desk::report_line(std::string(config::spec().name) + ": update check: " + e.what());
        }
        co_await app.clock().sleep(check_interval);
    }
}

} // namespace

bool offer(const desk::util::semver& current, const desk::plugins::release& release) {
    return release.version != current;
}

bool required(const json::value& description) {
    const auto* member = json::member(description, "required");
    return member != nullptr && member->is_boolean() && member->get<bool>();
}

void say(const desk::app& app, std::string_view text) {
    const desk::notification note{
        .id = std::nullopt, .title = std::string(config::spec().name), .body = std::string(text)};
    (void)desk::plugins::notifications(app).show(note);
}

void start_checks(desk::app app, CheckSettings settings) {
    if (std::getenv("QUORIN_NO_APP_UPDATE") != nullptr)
        return;
    (void)running(app);
    desk::app owner = app;
    owner.spawn(periodic(std::move(app), std::move(settings)));
}

void check(desk::app app, bool loud, CheckSettings settings) {
    (void)running(app);
    desk::app owner = app;
    owner.spawn(check_in_task(std::move(app), loud, std::move(settings)));
}

asio::awaitable<void> check_once(const desk::app& app, bool loud, CheckSettings settings) {
    const std::string name(config::spec().name);

    if (const auto recorded = installed()) {
        if (loud)
            say(app, name + " " + recorded->version + " is installed. Restart to use it.");
        co_return;
    }

    auto endpoint = desk::net::url::parse(endpoint_of(settings));
    if (!endpoint) {
        desk::report_line(name + ": app update endpoint: " + endpoint.error().message);
        co_return;
    }

    auto made = make_updater(app, std::move(*endpoint));
    if (!made) {
        if (loud)
            say(app, "Couldn't check for updates (" + made.error().message + ").");
        desk::report_line(name + ": updater: " + made.error().message);
        co_return;
    }
    const auto* slot = running(app);
    if (!slot)
        co_return; // the application has ended
    const auto claimed = claim(*slot, std::move(*made));
    if (!claimed) {
        desk::report_line(name + ": update check: another update check is running");
        if (loud)
            say(app, "Couldn't check for updates (another update check is running).");
        co_return;
    }
    updater& engine = claimed->engine();

    auto found = co_await engine.check();
    if (!found) {
        desk::report_line(name + ": update check: " + found.error().message);
        if (loud)
            say(app, "Couldn't check for updates (" + found.error().message + ").");
        co_return;
    }
    if (!*found) {
        if (loud)
            say(app, "You have the latest " + name + ".");
        co_return;
    }

    const desk::plugins::update& chosen = **found;
    const Ready ready{chosen.version, required(chosen.raw_json)};
    if (loud)
        say(app, "Downloading " + name + " " + ready.version + "\u2026");

    // Progress is not shown anywhere.
    desk::plugins::chunk_handler on_chunk = [](std::size_t, std::optional<std::uint64_t>) {};
    desk::plugins::done_handler on_done = [] {};
    auto done = co_await engine.download_and_install(chosen, on_chunk, on_done);
    if (!done) {
        desk::report_line(name + ": update " + ready.version +
                          " didn't install: " + done.error().message);
        if (loud)
            say(app, "The update didn't install (" + done.error().message + ").");
        co_return;
    }

    desk::report_line(name + ": " + ready.version + " installed; used from the next start");
    record(ready);
    if (auto* menu = app.try_state<menu::MenuState>())
        (void)menu->restart.set_enabled(true);
    (void)app.emit(ready_event, json::encode(ready));
    if (loud || ready.required)
        say(app, name + " " + ready.version + " is ready. Choose Restart to Update in the " + name +
                     " menu" + (ready.required ? " soon: this update is required" : "") + ".");
}

UpdateState update_state(bundle::Bundles& bundles) {
    UpdateState state;
    state.web = bundles.staged_version();
    state.app = installed();
    return state;
}

} // namespace quorin_shell::app_update
