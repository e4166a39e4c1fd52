#pragma once

// A local stand-in of the maker's update service, for development and tests: the web-bundle
// endpoint and the bundle zips it announces. Its answers are whatever the settings say; it keeps
// no state of installations. Serve it on loopback only.
//
// Routes, under /v1/{slug}:
//   GET web?current=…&shell=…&channel=…&id=…&app_version=…
//       204, {"builtin":true}, or the signed manifest of the served bundle
//   GET bundles/{sha256}.zip
//       the served bundle's zip (the manifest's default, relative "url"), else 404
//   GET app/{target}/{arch}/{current_version}?channel=…&id=…
//       204, or the release description of the offered program build (any target, arch and
//       version are answered alike)
//   GET app/download/{version}
//       the offered build's program file (the description's "url"), else 404
// The service API's hand-off exchange is a further route that later joins install() in the
// same way.

#include "desk/util/bytes.hpp"
#include "desk/util/error.hpp"
#include "desk/util/json.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace stand_in {

using desk::util::bytes;

// A bundle signed the way the update service signs it.
struct web_bundle {
    std::string version;
    bytes zip;
    std::string sha256;    // lower-case hex of the zip
    std::string signature; // standard base64 of the Ed25519 signature of the signed message
};

// The signature over "quorin-{slug}-web\n{version}\n{sha256}" by the Ed25519 private key in the
// PEM file `key`.
[[nodiscard]] desk::result<web_bundle> sign_bundle(bytes zip, std::string version,
                                                   std::string_view slug,
                                                   const std::filesystem::path& key);

// A zip of the given (name, content) entries, deflated, in order.
[[nodiscard]] desk::result<bytes>
zip_files(const std::vector<std::pair<std::string, std::string>>& files);

// A zip of every regular file below `folder`, named by its path relative to the folder with "/"
// between parts. With `version`, the entry "desktop-bundle.json" is {"version": version} whatever
// the folder holds; otherwise the folder's own "desktop-bundle.json" names the version, which is
// returned with the zip.
[[nodiscard]] desk::result<std::pair<std::string, bytes>>
zip_folder(const std::filesystem::path& folder, std::optional<std::string> version);

// The manifest of `bundle` as the endpoint sends it: an object with "version", "sha256", "url",
// "signature" and, when not zero, "min_shell".
[[nodiscard]] std::string manifest_json(const web_bundle& bundle, std::string_view url,
                                        std::uint32_t min_shell = 0);

enum class web_answer : std::uint8_t {
    nothing, // 204
    builtin, // {"builtin":true}
    manifest // the signed manifest of `web_settings::bundle`
};

struct web_settings {
    std::string slug = "kestrow";
    web_answer answer = web_answer::nothing;
    // Announced and served with web_answer::manifest.
    std::optional<web_bundle> bundle{};
    std::uint32_t min_shell = 0;
    // The manifest's "url"; empty: "bundles/{sha256}.zip", relative to the endpoint.
    std::string url{};
};

// A program build as the update feed offers it.
struct app_release {
    std::string version;
    bytes program;
    // Standard base64 of the minisign signature file (".minisig") of `program`.
    std::string signature;
    // Further members of the release description, written after "signature" in their order
    // (e.g. {"required": true}).
    desk::util::json::ordered extra = desk::util::json::ordered::object();
};

// `program` signed with the minisign secret key file `key` (without a password) by the minisign
// tool, as the update service signs its builds.
[[nodiscard]] desk::result<app_release> sign_release(bytes program, std::string version,
                                                     const std::filesystem::path& key);

// The release description the feed sends: "version", "url", "signature", then the extra members.
[[nodiscard]] std::string release_json(const app_release& release, std::string_view url);

struct app_settings {
    // None: the feed answers 204.
    std::optional<app_release> release{};
};

// A request to the application-update feed, as the service saw it.
struct feed_request {
    std::string path;
    std::string channel;
    std::string id;
    std::string user_agent;
};

// The update service's routes. Settings may change between requests, from any thread.
class update_service {
public:
    explicit update_service(web_settings settings, app_settings app = {});
    update_service(const update_service&) = delete;
    update_service& operator=(const update_service&) = delete;

    // Adds the routes to `server`, which must not outlive this service.
    void install(httplib::Server& server);

    void set(web_settings settings);
    void set(app_settings settings);

    // The path of every request answered so far ("/v1/kestrow/web", "/v1/kestrow/bundles/x.zip"),
    // in order.
    [[nodiscard]] std::vector<std::string> requests() const;
    // Every request to the application-update feed so far, in order.
    [[nodiscard]] std::vector<feed_request> feed_requests() const;

private:
    void install_app_routes(httplib::Server& server);

    mutable std::mutex m_mutex;
    web_settings m_settings;          // guarded by m_mutex
    app_settings m_app;               // guarded by m_mutex
    std::vector<std::string> m_paths; // guarded by m_mutex
    std::vector<feed_request> m_feed; // guarded by m_mutex
};

} // namespace stand_in
