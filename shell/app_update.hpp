#pragma once

// Updates of the program itself: checks of the release channel's update feed through the
// updater plug-in, the installation of an offered build for the next start, and the update
// state reported to the page. The running program is never replaced or restarted here: an
// installation is recorded, enables "Restart to Update", is announced to the page and, when the
// user asked or the update is required, told in a desktop notification.

#include "desk/core/app.hpp"
#include "desk/plugins/updater.hpp"
#include "desk/util/json_record.hpp"
#include "desk/util/lock.hpp"
#include "shell/bundle.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorin_shell::app_update {

// An installed update. Written as {"version":…,"required":…}, in that order.
struct Ready {
    // The installed release's version text, as the feed wrote it.
    std::string version;
    // The release description marks the update as required.
    bool required = false;
};

constexpr auto json_record(desk::util::json::tag<Ready>) {
    namespace json = desk::util::json;
    return json::record<Ready>("Ready", json::field("version", &Ready::version),
                               json::field("required", &Ready::required));
}

// The last update installed in this run; empty until the first installation, never emptied
// afterwards. Held only to copy or replace the value, never across a wait and never together
// with another lock. When poisoned, readers take it as empty and writers leave it as it is.
extern desk::util::lock<std::optional<Ready>> INSTALLED;

// Sent to every page listener, with Ready as payload, after each installation.
inline constexpr std::string_view ready_event = "quorin://app-update-ready";

// When the periodic checks run: the first this long after start_checks(), each next one this
// long after the end of the one before, on the application's clock.
inline constexpr std::chrono::seconds first_check_delay{20};
inline constexpr std::chrono::seconds check_interval{6 * 60 * 60};
// The updater's limit on the feed request and on the download, each.
inline constexpr std::chrono::seconds request_timeout{300};

// Where checks ask. The feed address is read at the start of each check, since the release
// channel may change between checks.
struct CheckSettings {
    // The feed address, placeholders included. Empty: the process's (updates::app_endpoint()).
    std::function<std::string()> endpoint{};
};

// The version test handed to the updater: offer every release whose version differs from the
// running one, build metadata included (0.2.1+2 is offered to 0.2.1), older ones too.
[[nodiscard]] bool offer(const desk::util::semver& current, const desk::plugins::release& release);

// Whether the release description (the feed's JSON, as sent) marks the release as required: its
// top-level member "required" is exactly true. Anything else ("true", 1, null, no member, no
// object) is not required.
[[nodiscard]] bool required(const desk::util::json::value& description);

// Starts the periodic checks, unless QUORIN_NO_APP_UPDATE is present in the environment (with
// any value): a quiet check first_check_delay from now, then one check_interval after each
// check has ended, until the application ends. Returns at once. Call once, when the event loop
// is ready.
void start_checks(desk::app app, CheckSettings settings = {});

// Starts one check in a task of the application's runtime and returns at once. `loud`: the user
// asked, so every outcome but an unusable feed address is told in a notification.
// QUORIN_NO_APP_UPDATE does not matter here.
void check(desk::app app, bool loud, CheckSettings settings = {});

// One check; completes when it is over, downloads and installation included, and reports every
// outcome itself: lines on standard error, notifications (say()), and after an installation the
// record in INSTALLED, the enabled "Restart to Update" item (when the menu state is registered)
// and ready_event. Once an update is recorded, a check makes no request. One check runs at a
// time: a check that starts while another is running ends at once, reported as a failed check.
// Runs on the awaiting coroutine's executor; `app` must outlive the wait.
[[nodiscard]] asio::awaitable<void> check_once(const desk::app& app, bool loud,
                                               CheckSettings settings = {});

// Whether a check is running now (it holds the one slot until its last step is done). Any thread.
[[nodiscard]] bool checking(const desk::app& app);

// Shows a desktop notification titled with the product's name with `text` as its body, through
// the notification plug-in with its default id; a failure to show it is ignored. Any thread. The
// program stops when the notification plug-in is not registered.
void say(const desk::app& app, std::string_view text);

// What waits for the next start: the web bundle staged by the web-bundle check ("built-in" for a
// return to the built-in files) and the application update installed in this run. Written as
// {"web":…,"app":…}, in that order, an absent value as null.
struct UpdateState {
    std::optional<std::string> web;
    std::optional<Ready> app;
};

constexpr auto json_record(desk::util::json::tag<UpdateState>) {
    namespace json = desk::util::json;
    return json::record<UpdateState>("UpdateState", json::field("web", &UpdateState::web),
                                     json::field("app", &UpdateState::app));
}

// Copies of the two records, each read under its own lock, one after the other; a poisoned lock
// reads as absent. Changes nothing; any thread.
[[nodiscard]] UpdateState update_state(bundle::Bundles& bundles);

} // namespace quorin_shell::app_update
