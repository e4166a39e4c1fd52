#pragma once

// The updater plug-in's operation: an update engine's builder made from the application.

#include "desk/core/app.hpp"
#include "desk/core/notification.hpp"
#include "desk/plugins/updater.hpp"

namespace desk::plugins {

// The updater builder for the application. It starts from the "updater" settings of the
// application's configuration ({"endpoints": [URL text, ...], "pubkey": base64 of a minisign
// public-key file}; no settings: no endpoint and no key), the package version as the running
// version, and the updater plug-in's program file and transport option. Fails with a readable
// text for settings of another form or an endpoint that is not a URL; whether the endpoints use
// https is checked when they are replaced or the updater is built. Any thread. The program stops
// when the plug-in is not registered.
[[nodiscard]] result<updater_builder> updater_builder_for(const app& a);

} // namespace desk::plugins
