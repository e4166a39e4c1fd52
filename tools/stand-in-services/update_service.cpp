#include "tools/stand-in-services/update_service.hpp"

#include "desk/util/base64.hpp"
#include "desk/util/crypto.hpp"
#include "desk/util/json.hpp"
#include "tests/desk/util/minisign_tool.hpp"
#include "tests/shell/bundle_signing.hpp"

#include <fstream>
#include <httplib.h>
#include <iterator>
#include <memory>
#include <zip.h>

namespace stand_in {

namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string default_url(const web_bundle& bundle) {
    return "bundles/" + bundle.sha256 + ".zip";
}

} // namespace

desk::result<web_bundle> sign_bundle(bytes zip, std::string version, std::string_view slug,
                                     const std::filesystem::path& key) {
    std::string sha256 = desk::util::sha256_hex(zip);
    const std::string message = "quorin-" + std::string(slug) + "-web\n" + version + "\n" + sha256;
    std::string signature = quorin_shell::testing::sign(message, key.string());
    if (signature.empty())
        return desk::fail("cannot sign with the Ed25519 key in " + key.string());
    return web_bundle{std::move(version), std::move(zip), std::move(sha256), std::move(signature)};
}

desk::result<bytes> zip_files(const std::vector<std::pair<std::string, std::string>>& files) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> buffer(
        zip_source_buffer_create(nullptr, 0, 0, &error), zip_source_free);
    zip_error_fini(&error);
    if (!buffer)
        return desk::fail("cannot make a zip in memory");
    zip_source_keep(buffer.get()); // the buffer outlives the archive written into it
    zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, nullptr);
    if (!archive)
        return desk::fail("cannot make a zip in memory");
    for (const auto& [name, content] : files) {
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            std::string why = zip_strerror(archive);
            zip_discard(archive);
            return desk::fail("cannot add " + name + " to the zip: " + why);
        }
    }
    if (zip_close(archive) != 0) {
        std::string why = zip_strerror(archive);
        zip_discard(archive);
        return desk::fail("cannot write the zip: " + why);
    }

    zip_stat_t stat;
    if (zip_source_stat(buffer.get(), &stat) != 0 || zip_source_open(buffer.get()) != 0)
        return desk::fail("cannot read the zip back");
    bytes out(stat.size);
    const zip_int64_t read = zip_source_read(buffer.get(), out.data(), out.size());
    zip_source_close(buffer.get());
    if (read != static_cast<zip_int64_t>(out.size()))
        return desk::fail("cannot read the zip back");
    return out;
}

desk::result<std::pair<std::string, bytes>> zip_folder(const std::filesystem::path& folder,
                                                       std::optional<std::string> version) {
    constexpr std::string_view version_entry = "desktop-bundle.json";
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        std::string name = it->path().lexically_relative(folder).generic_string();
        if (version && name == version_entry)
            continue;
        auto content = read_text(it->path());
        if (!content)
            return desk::fail("cannot read " + it->path().string());
        files.emplace_back(std::move(name), std::move(*content));
    }
    if (ec)
        return desk::fail("cannot list " + folder.string() + ": " + ec.message());

    if (version) {
        files.emplace_back(version_entry,
                           desk::util::json::dump(desk::util::json::value{{"version", *version}}));
    } else {
        const auto own = read_text(folder / version_entry);
        const auto parsed = desk::util::json::parse(own.value_or(""));
        if (!parsed || !parsed->is_object() || !parsed->contains("version") ||
            !(*parsed)["version"].is_string())
            return desk::fail(folder.string() + " has no desktop-bundle.json naming a version");
        version = (*parsed)["version"].get<std::string>();
    }
    auto zip = zip_files(files);
    if (!zip)
        return std::unexpected(zip.error());
    return std::pair{std::move(*version), std::move(*zip)};
}

std::string manifest_json(const web_bundle& bundle, std::string_view url, std::uint32_t min_shell) {
    desk::util::json::ordered manifest = {{"version", bundle.version},
                                          {"sha256", bundle.sha256},
                                          {"url", std::string(url)},
                                          {"signature", bundle.signature}};
    if (min_shell != 0)
        manifest["min_shell"] = min_shell;
    return desk::util::json::dump(manifest);
}

desk::result<app_release> sign_release(bytes program, std::string version,
                                       const std::filesystem::path& key) {
    std::string signature_file;
    try {
        desk::util::testing::minisign_tool tool;
        signature_file = tool.sign(desk::util::as_text(program), key);
    } catch (const std::exception& e) {
        return desk::fail("cannot sign with the minisign key " + key.string() + ": " + e.what());
    }
    return app_release{std::move(version), std::move(program),
                       desk::util::base64_encode(desk::util::as_bytes(signature_file)),
                       desk::util::json::ordered::object()};
}

std::string release_json(const app_release& release, std::string_view url) {
    desk::util::json::ordered description = {
        {"version", release.version}, {"url", std::string(url)}, {"signature", release.signature}};
    for (const auto& [key, value] : release.extra.items())
        description[key] = value;
    return desk::util::json::dump(description);
}

update_service::update_service(web_settings settings, app_settings app)
    : m_settings(std::move(settings))
    , m_app(std::move(app)) {}

void update_service::set(web_settings settings) {
    std::lock_guard guard(m_mutex);
    m_settings = std::move(settings);
}

void update_service::set(app_settings settings) {
    std::lock_guard guard(m_mutex);
    m_app = std::move(settings);
}

std::vector<std::string> update_service::requests() const {
    std::lock_guard guard(m_mutex);
    return m_paths;
}

std::vector<feed_request> update_service::feed_requests() const {
    std::lock_guard guard(m_mutex);
    return m_feed;
}

void update_service::install_app_routes(httplib::Server& server) {
    server.Get(R"(/v1/([^/]+)/app/([^/]+)/([^/]+)/([^/]+))", [this](const httplib::Request& request,
                                                                    httplib::Response& response) {
        std::lock_guard guard(m_mutex);
        m_paths.push_back(request.path);
        m_feed.push_back({request.path, request.get_param_value("channel"),
                          request.get_param_value("id"), request.get_header_value("User-Agent")});
        if (request.matches[1] != m_settings.slug) {
            response.status = 404;
            return;
        }
        if (!m_app.release) {
            response.status = 204;
            return;
        }
        // The updater takes absolute addresses only; the service is reached by the host the
        // request names.
        const std::string url = "http://" + request.get_header_value("Host") + "/v1/" +
                                m_settings.slug + "/app/download/" + m_app.release->version;
        response.set_content(release_json(*m_app.release, url), "application/json");
    });
    server.Get(R"(/v1/([^/]+)/app/download/([^/]+))",
               [this](const httplib::Request& request, httplib::Response& response) {
                   std::lock_guard guard(m_mutex);
                   m_paths.push_back(request.path);
                   const auto& release = m_app.release;
                   if (request.matches[1] != m_settings.slug || !release ||
                       request.matches[2] != release->version) {
                       response.status = 404;
                       return;
                   }
                   response.set_content(std::string(desk::util::as_text(release->program)),
                                        "application/octet-stream");
               });
}

void update_service::install(httplib::Server& server) {
    // The slug is a path segment of every route; any slug is answered with the current settings.
    server.Get(R"(/v1/([^/]+)/web)", [this](const httplib::Request& request,
                                            httplib::Response& response) {
        std::lock_guard guard(m_mutex);
        m_paths.push_back(request.path);
        if (request.matches[1] != m_settings.slug) {
            response.status = 404;
            return;
        }
        switch (m_settings.answer) {
        case web_answer::nothing:
            response.status = 204;
            return;
        case web_answer::builtin:
            response.set_content(R"({"builtin":true})", "application/json");
            return;
        case web_answer::manifest:
            break;
        }
        if (!m_settings.bundle) {
            response.status = 500;
            return;
        }
        const web_bundle& bundle = *m_settings.bundle;
        const std::string url = m_settings.url.empty() ? default_url(bundle) : m_settings.url;
        response.set_content(manifest_json(bundle, url, m_settings.min_shell), "application/json");
    });
    server.Get(R"(/v1/([^/]+)/bundles/([^/]+))", [this](const httplib::Request& request,
                                                        httplib::Response& response) {
        std::lock_guard guard(m_mutex);
        m_paths.push_back(request.path);
        const auto& bundle = m_settings.bundle;
        if (request.matches[1] != m_settings.slug || !bundle ||
            request.matches[2] != bundle->sha256 + ".zip") {
            response.status = 404;
            return;
        }
        response.set_content(std::string(desk::util::as_text(bundle->zip)), "application/zip");
    });
    install_app_routes(server);
}

} // namespace stand_in
