#include "shell/lib.hpp"

#include "desk/core/notification.hpp"
#include "desk/plugins/autostart_plugin.hpp"
#include "desk/plugins/deep_link_plugin.hpp"
#include "desk/plugins/opener_plugin.hpp"
#include "desk/plugins/window_state_plugin.hpp"
#include "shell/auth.hpp"

namespace quorin_shell {

std::shared_ptr<bundle::Bundles> take_assets(desk::context& context) {
    // The context never goes without a provider, not even while the choice is made.
    auto builtin = std::exchange(context.assets, std::make_unique<bundle::EmptyAssets>());
    auto [served, bundles] = bundle::assets(std::move(builtin));
    context.assets = std::move(served);
    return bundles;
}

void on_second_instance(desk::app&, std::vector<std::string>, std::string) {
    // The main window and the handling of incoming links, which a later launch is for, are not
    // part of the shell yet.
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

} // namespace quorin_shell
