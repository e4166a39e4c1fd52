#include "desk/gtk/asset_protocol.hpp"

#include "desk/gtk/gobject_ptr.hpp"
#include "desk/net/percent_encoding.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace desk::gtk {

namespace {

constexpr const char* registered_key = "desk-asset-protocol";

struct type_by_extension {
    std::string_view extension;
    std::string_view type;
};

// Text types name their charset: a page without a <meta charset> would otherwise be decoded as
// windows-1252.
constexpr std::array content_types{
    type_by_extension{"html", "text/html; charset=utf-8"},
    type_by_extension{"htm", "text/html; charset=utf-8"},
    type_by_extension{"js", "text/javascript; charset=utf-8"},
    type_by_extension{"mjs", "text/javascript; charset=utf-8"},
    type_by_extension{"css", "text/css; charset=utf-8"},
    type_by_extension{"json", "application/json"},
    type_by_extension{"map", "application/json"},
    type_by_extension{"webmanifest", "application/manifest+json"},
    type_by_extension{"svg", "image/svg+xml"},
    type_by_extension{"png", "image/png"},
    type_by_extension{"jpg", "image/jpeg"},
    type_by_extension{"jpeg", "image/jpeg"},
    type_by_extension{"webp", "image/webp"},
    type_by_extension{"ico", "image/x-icon"},
    type_by_extension{"woff2", "font/woff2"},
    type_by_extension{"wasm", "application/wasm"},
    type_by_extension{"txt", "text/plain; charset=utf-8"},
    type_by_extension{"xml", "application/xml"},
};

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        int high = desk::net::percent::hex_value(text[i + 1]);
        int low = desk::net::percent::hex_value(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

bool has_dot_segment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..")
            return true;
        start = end + 1;
    }
    return false;
}

struct asset_response {
    int status = 200;
    std::string_view content_type;
    asset_bytes body;
};

asset_response look_up(const asset_lookup& lookup, const std::optional<std::string>& key) {
    if (key) {
        for (const auto& candidate : static_site_keys(*key))
            if (auto body = lookup(candidate))
                return {200, asset_content_type(candidate), std::move(*body)};
    }
    if (auto page = lookup("/404.html"))
        return {404, asset_content_type("/404.html"), std::move(*page)};
    return {404, asset_content_type("/404.txt"), {}};
}

// One request on its way through a worker thread and back.
struct request_job {
    std::shared_ptr<const asset_lookup> lookup;
    std::optional<std::string> key;
    gobject_ptr<WebKitURISchemeRequest> request;
    asset_response response;
    // Why the request could not be answered at all, when it could not.
    std::optional<std::string> failure;
};

// Answers a request that could not be served as a failed load: the page sees a network error.
void fail_request(WebKitURISchemeRequest* request, const std::string& why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, why.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void finish(WebKitURISchemeRequest* request, asset_response response) {
    auto size = static_cast<gint64>(response.body.size());
    auto* owned = new asset_bytes(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<asset_bytes*>(data); },
        owned);
    auto stream = gobject_ptr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto answer = gobject_ptr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status),
                                          response.status == 200 ? "OK" : "Not Found");
    // WebKit decodes by the charset of the content type; the header repeats it for fetch().
    std::string type(response.content_type);
    webkit_uri_scheme_response_set_content_type(answer.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& lookup = *static_cast<std::shared_ptr<const asset_lookup>*>(data);
    auto* job = new request_job{lookup,
                                asset_key(webkit_uri_scheme_request_get_uri(request)),
                                gobject_ptr<WebKitURISchemeRequest>::add_ref(request),
                                {},
                                std::nullopt};
    // The provider may read a compressed archive or a disk: it runs on a worker thread, and the
    // answer goes back to the main thread, where WebKit expects it.
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            auto* job = static_cast<request_job*>(g_task_get_task_data(G_TASK(result)));
            if (job->failure) {
                fail_request(job->request.get(), *job->failure);
                return;
            }
            try {
                finish(job->request.get(), std::move(job->response));
            } catch (const std::exception& e) {
                fail_request(job->request.get(), e.what());
            }
        },
        nullptr);
    g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<request_job*>(data); });
    g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
        auto* job = static_cast<request_job*>(data);
        // An exception leaving a GLib worker thread would end the program: a lookup that throws
        // (out of memory for a large file, say) fails this one load and nothing else.
        try {
            job->response = look_up(*job->lookup, job->key);
        } catch (const std::exception& e) {
            job->failure = std::string("the file could not be served: ") + e.what();
        } catch (...) {
            job->failure = "the file could not be served";
        }
        g_task_return_boolean(task, TRUE);
    });
    g_object_unref(task);
}

} // namespace

std::optional<std::string> asset_key(std::string_view uri) {
    GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!parsed)
        return std::nullopt;
    std::unique_ptr<GUri, decltype(&g_uri_unref)> owner(parsed, &g_uri_unref);
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    if (!scheme || scheme != asset_scheme || !host || host != asset_host)
        return std::nullopt;
    std::string_view path = g_uri_get_path(parsed);
    auto decoded = percent_decode(path);
    if (!decoded || decoded->find('\0') != std::string::npos || has_dot_segment(*decoded))
        return std::nullopt;
    std::string key = decoded->starts_with('/') ? std::move(*decoded) : "/" + *decoded;
    if (key.ends_with('/'))
        key += "index.html";
    return key;
}

std::vector<std::string> static_site_keys(std::string_view key) {
    std::vector<std::string> keys{std::string(key)};
    std::string_view last = key.substr(key.rfind('/') + 1);
    if (!last.empty() && last.find('.') == std::string_view::npos) {
        keys.push_back(std::string(key) + ".html");
        keys.push_back(std::string(key) + "/index.html");
    }
    return keys;
}

std::string_view asset_content_type(std::string_view key) {
    std::string_view name = key.substr(key.rfind('/') + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    std::string extension(name.substr(dot + 1));
    std::ranges::transform(extension, extension.begin(),
                           [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    for (const auto& entry : content_types) {
        if (entry.extension == extension)
            return entry.type;
    }
    return "application/octet-stream";
}

result<void> install_asset_protocol(WebKitWebContext* context, asset_lookup lookup) {
    if (g_object_get_data(G_OBJECT(context), registered_key))
        return fail("the desk scheme is already registered on this web context");
    g_object_set_data(G_OBJECT(context), registered_key, GINT_TO_POINTER(1));
    const std::string scheme(asset_scheme);
    auto* shared = new std::shared_ptr<const asset_lookup>(
        std::make_shared<const asset_lookup>(std::move(lookup)));
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(), &handle_request, shared,
        [](gpointer data) { delete static_cast<std::shared_ptr<const asset_lookup>*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // Only documents of the scheme itself may show, frame, navigate to or fetch its addresses, so
    // an application page loads only as the top document (which the program itself opens) or
    // inside another application page, never inside a page of another site. WebKit does not
    // apply a frame-ancestors policy or X-Frame-Options to custom-scheme answers.
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
    return {};
}

} // namespace desk::gtk
