#include "apps/kestrow/builtin_assets.hpp"
#include "desk/headless/harness.hpp"
#include "shell/auth.hpp"
#include "shell/lib.hpp"
#include "tests/shell/bundle_fixture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

using namespace quorin_shell::testing;
using quorin_shell::bundle::Bundles;
using quorin_shell::bundle::WebAssets;

constexpr std::string_view stored_version = "20270101-000000-aaaaaaaaaaaa";

desk::context builtin_context() {
    desk::context ctx;
    ctx.config.product_name = "Quorin Kestrow";
    ctx.config.identifier = "app.quorin.kestrow.desktop";
    ctx.assets = quorin_kestrow::builtin_assets();
    return ctx;
}

class StartUp : public BundleFolder {
protected:
    desk::plugins::testing::temp_dir runtime;
    scoped_env runtime_variable{"XDG_RUNTIME_DIR", runtime.path().string()};
    scoped_env config_variable{"XDG_CONFIG_HOME", std::nullopt};
    // No session bus, so no keyring: the sign-in state's read ends in "no token".
    scoped_env bus_variable{"DBUS_SESSION_BUS_ADDRESS",
                            "unix:path=" + (runtime / "no-bus").string()};
};

TEST_F(StartUp, TakeAssetsServesTheBuiltInCopyOrTheStoredBundleThroughWebAssets) {
    auto ctx = builtin_context();
    auto builtin_index = ctx.assets->get("/index.html");
    auto bundles = quorin_shell::take_assets(ctx);
    ASSERT_TRUE(bundles);
    auto* served = dynamic_cast<const WebAssets*>(ctx.assets.get());
    ASSERT_TRUE(served);
    EXPECT_FALSE(served->disk());
    EXPECT_EQ(served->get("/index.html"), builtin_index);
    EXPECT_EQ(bundles->active, bundles->embedded);
    EXPECT_EQ(text_of(served->get("/desktop-bundle.json")),
              R"({"version":")" + bundles->embedded + R"("})");

    store(stored_version, bundle_zip(stored_version));
    auto next = builtin_context();
    bundles = quorin_shell::take_assets(next);
    EXPECT_EQ(bundles->active, stored_version);
    EXPECT_NE(bundles->embedded, stored_version);
    EXPECT_EQ(text_of(next.assets->get("/index.html")),
              "<p>bundle " + std::string(stored_version) + "</p>");
}

TEST_F(StartUp, BuilderRegistersThePlugInsInOrderAndSharesTheBundles) {
    auto ctx = builtin_context();
    auto bundles = quorin_shell::take_assets(ctx);
    desk::headless::harness h;
    auto started = h.start(quorin_shell::builder(bundles), std::move(ctx));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(
        started->plugin_names(),
        (std::vector<std::string>{"event", "app", "single-instance", "deep-link", "notification",
                                  "opener", "autostart", "updater", "window-state"}));
    EXPECT_EQ(started->state<std::shared_ptr<Bundles>>(), bundles);
    EXPECT_EQ(bundles.use_count(), 2);
    auto* downloads = started->try_state<quorin_shell::Downloads>();
    ASSERT_TRUE(downloads);
    EXPECT_TRUE(downloads->targets->acquire()->empty());
    // The sign-in state is registered with its keyring read under way or done.
    auto auth = started->state<std::shared_ptr<quorin_shell::auth::Auth>>();
    auto token = asio::co_spawn(started->executor(), quorin_shell::auth::auth_token(*auth),
                                asio::use_future);
    ASSERT_EQ(token.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(token.get(), desk::result<std::optional<std::string>>(std::nullopt));
    EXPECT_EQ(h.stop(), 0);
}

} // namespace
