/*
 * Checks the permission table the application builds. Every manifest must hold matching
 * allow-/deny- permissions, one command each, and the default sets, resolved through the
 * manifests, must give exactly the commands the table allows. A local resolve helper walks default
 * sets recursively and turns each allow list into "plugin:<group>|<command>" keys, which are
 * compared with the table's allowed commands. A second test runs rows of key, window and origin
 * through desk::decide and expects a grant only for local pages of the window "main".
 */
#include "apps/kestrow/permissions.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace {

using desk::origin_context;

// Built once and shared read-only by both tests and by resolve.
const desk::permission_table table = quorin_kestrow::permissions();

// The commands that a permission set grants, resolved through the manifests as the framework
// resolves a capability: "<manifest>:<set or permission>" names, sets expanding recursively.
std::set<std::string> resolve(std::string_view manifest_name, std::string_view id) {
    std::set<std::string> keys;
    // at() throws std::out_of_range for a manifest not in the table, so a default set naming an
    // unknown manifest fails the test instead of being skipped.
    const auto& manifest = table.manifests.at(std::string(manifest_name));
    if (id == "default") {
        for (const auto& entry : manifest.default_set->permissions) {
            // The split is at the last colon, since manifest names can hold colons:
            // "core:path:default" gives manifest "core:path" and id "default". An entry with no
            // colon names a permission or set in the same manifest.
            auto colon = entry.rfind(':');
            auto found = colon == std::string::npos
                             ? resolve(manifest_name, entry)
                             : resolve(entry.substr(0, colon), entry.substr(colon + 1));
            keys.insert(found.begin(), found.end());
        }
        return keys;
    }
    // Drops a leading "core:", so manifest "core:window" with command "inner_size" gives
    // "plugin:window|inner_size", while "notification" keeps its name.
    std::string group(manifest_name.starts_with("core:") ? manifest_name.substr(5) : manifest_name);
    // Only allow lists add keys; deny lists add none. at() throws for an id the manifest lacks.
    for (const auto& command : manifest.permissions.at(std::string(id)).allow)
        keys.insert("plugin:" + group + "|" + command);
    return keys;
}

TEST(Permissions, ManifestsAreAllowDenyPairsAndTheDefaultSetsResolveToTheAllowedCommands) {
    // Fixed counts, together with 364 permissions and 109 allowed keys below: adding or removing a
    // command anywhere changes them.
    EXPECT_EQ(table.manifests.size(), 11u);
    std::size_t permissions = 0;
    for (const auto& [name, manifest] : table.manifests) {
        SCOPED_TRACE(name);
        permissions += manifest.permissions.size();
        ASSERT_TRUE(manifest.default_set);
        EXPECT_EQ(manifest.default_set->identifier, "default");
        EXPECT_EQ(manifest.default_set->description, "");
        for (const auto& [id, permission] : manifest.permissions) {
            bool allows = id.starts_with("allow-");
            ASSERT_TRUE(allows || id.starts_with("deny-")) << id;
            const auto& commands = allows ? permission.allow : permission.deny;
            ASSERT_EQ(commands.size(), 1u) << id;
            EXPECT_TRUE((allows ? permission.deny : permission.allow).empty()) << id;
            // Example: command "set_size" must sit under id "allow-set-size", with underscores
            // turned into hyphens, and "deny-set-size" must exist beside it.
            std::string suffix = commands[0];
            std::ranges::replace(suffix, '_', '-');
            EXPECT_EQ(id, (allows ? "allow-" : "deny-") + suffix);
            EXPECT_TRUE(manifest.permissions.contains((allows ? "deny-" : "allow-") + suffix));
        }
    }
    EXPECT_EQ(permissions, 364u);
    // "core" has no permissions of its own; its default set only points at the default sets of the
    // other core manifests.
    EXPECT_TRUE(table.manifests.at("core").permissions.empty());
    EXPECT_EQ(table.manifests.at("core").default_set->permissions,
              (std::vector<std::string>{
                  "core:path:default", "core:event:default", "core:window:default",
                  "core:webview:default", "core:app:default", "core:image:default",
                  "core:resources:default", "core:menu:default", "core:tray:default"}));

    // Everything reachable from core's default set plus notification's default set must equal the
    // allowed keys exactly, neither more nor fewer.
    auto granted = resolve("core", "default");
    auto notification = resolve("notification", "default");
    granted.insert(notification.begin(), notification.end());
    std::set<std::string> allowed;
    for (const auto& [key, grants] : table.commands.allowed) {
        allowed.insert(key);
        // Each allowed key carries exactly one grant: local origin, the window pattern "main", and
        // an empty last field.
        EXPECT_EQ(grants, (std::vector<desk::command_grant>{
                              {origin_context::local, {*desk::glob_pattern::parse("main")}, {}}}))
            << key;
    }
    EXPECT_EQ(allowed, granted);
    EXPECT_EQ(allowed.size(), 109u);
    EXPECT_TRUE(table.commands.denied.empty());
}

TEST(Permissions, AuthorityGrantsOnlyTheMainWindowsOwnPages) {
    struct row {
        const char* key;
        const char* window;
        origin_context context;
        bool granted;
    };
    const row rows[] = {
        {"plugin:window|inner_size", "main", origin_context::local, true},
        {"plugin:window|set_size", "main", origin_context::local, false},
        {"plugin:window|close", "main", origin_context::local, false},
        {"plugin:app|exit", "main", origin_context::local, false},
        {"plugin:app|desk_version", "main", origin_context::local, true},
        {"plugin:app|name", "main", origin_context::local, true},
        {"plugin:webview|internal_toggle_devtools", "main", origin_context::local, true},
        {"plugin:notification|notify", "main", origin_context::local, true},
        // Registered plug-ins without a manifest in the table.
        {"plugin:updater|check", "main", origin_context::local, false},
        {"plugin:deep-link|get_current", "main", origin_context::local, false},
        {"plugin:opener|open_url", "main", origin_context::local, false},
        {"plugin:window-state|save_window_state", "main", origin_context::local, false},
        {"plugin:autostart|enable", "main", origin_context::local, false},
        {"plugin:single-instance|anything", "main", origin_context::local, false},
        // Another origin, another window.
        {"plugin:window|inner_size", "main", origin_context::remote, false},
        {"plugin:event|listen", "main", origin_context::remote, false},
        {"plugin:window|inner_size", "settings", origin_context::local, false},
        {"plugin:window|inner_size", "main2", origin_context::local, false},
        {"plugin:window|inner_size", "", origin_context::local, false},
        // The shell's own commands are not in the table.
        {"auth_token", "main", origin_context::local, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.key) + " from " + r.window);
        // The window name is passed for both window arguments. A grant is a value in the returned
        // optional, so has_value() is compared with the row's expectation.
        EXPECT_EQ(desk::decide(table.commands, r.key, r.window, r.window, r.context).has_value(),
                  r.granted);
    }
}

} // namespace
