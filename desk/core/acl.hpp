#pragma once

#include "desk/util/error.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The permission table that governs the framework's and plug-ins' page commands, and the
// decision taken for each call. Command keys are "plugin:<group>|<command>".
namespace desk {

// Where the calling page comes from: the application's own origin or anywhere else.
enum class origin_context { local, remote };

// A glob over labels: "*" any run of characters, "?" one character, "[abc]", "[a-z]" and
// "[!abc]" one character of (or not of) a class. Everything else matches itself.
class glob_pattern {
public:
    [[nodiscard]] static result<glob_pattern> parse(std::string_view text);

    [[nodiscard]] bool matches(std::string_view text) const;
    [[nodiscard]] const std::string& text() const { return m_text; }

    friend bool operator==(const glob_pattern&, const glob_pattern&) = default;

private:
    std::string m_text;
};

// One grant of a command: pages of `context` in a window whose label matches one of `windows`,
// or in a web view whose label matches one of `webviews`.
struct command_grant {
    origin_context context = origin_context::local;
    std::vector<glob_pattern> windows;
    std::vector<glob_pattern> webviews;

    friend bool operator==(const command_grant&, const command_grant&) = default;
};

using command_grants = std::map<std::string, std::vector<command_grant>, std::less<>>;

// The commands that the application's chosen permissions resolve to.
struct resolved_commands {
    command_grants allowed;
    command_grants denied;
};

// The vocabulary: a permission allows or denies command names of its manifest.
struct permission {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct permission_set {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

struct permission_manifest {
    std::map<std::string, permission, std::less<>> permissions;
    std::optional<permission_set> default_set;
};

struct permission_table {
    std::map<std::string, permission_manifest, std::less<>> manifests;
    resolved_commands commands;
};

// The decision for one call: the matching grants, or nothing when the call is refused.
// Denied entries win over allowed ones; an unknown key is refused.
[[nodiscard]] std::optional<std::vector<command_grant>>
decide(const resolved_commands& commands, std::string_view key, std::string_view window,
       std::string_view webview, origin_context context);

} // namespace desk
