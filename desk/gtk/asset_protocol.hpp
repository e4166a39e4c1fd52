#pragma once

#include "desk/util/error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <webkit2/webkit2.h>

namespace desk::gtk {

// The application's own pages are served under desk://localhost/. The scheme is registered as
// secure (pages are secure contexts), CORS-enabled (fetch() across it follows CORS) and display
// isolated (only its own documents may load its addresses: no page of another site can frame,
// open or fetch an application page).
inline constexpr std::string_view asset_scheme = "desk";
inline constexpr std::string_view asset_host = "localhost";

using asset_bytes = std::vector<std::uint8_t>;

// Looks one file up by key; nothing means there is no such file. Called on GLib's worker
// threads, several at once, never on the main thread: it must be thread-safe and may block.
//
// Keys it receives: "/" followed by the percent-decoded path of a desk://localhost URL, with
// "index.html" appended when the path ends in "/" (so "/" asks for "/index.html"), then the
// other keys of static_site_keys() in turn, and "/404.html" after a miss. A key never holds a
// query or a fragment, a NUL byte, or a "." or ".." segment (such requests are answered as
// missing without asking); it may hold bytes that are not UTF-8 when the URL escapes them.
using asset_lookup = std::function<std::optional<asset_bytes>(std::string_view key)>;

// The lookup key of a request URI, or nothing when the URI is not one the protocol serves (other
// scheme or host, bad escape, NUL, dot segment).
[[nodiscard]] std::optional<std::string> asset_key(std::string_view uri);

// The keys to try, in order, for the file a request names, as static sites are served: the key
// itself and, when its last segment has no extension, the page of that name ("/issues" ->
// "/issues.html") and the folder's index ("/issues/index.html"). The answer's content type
// follows the key that was found.
[[nodiscard]] std::vector<std::string> static_site_keys(std::string_view key);

// The content type sent for a key, chosen by its extension (case-insensitive);
// application/octet-stream when the extension is unknown.
[[nodiscard]] std::string_view asset_content_type(std::string_view key);

// Registers the scheme on a web context with lookup as its only source of files. Responses carry
// status 200 or 404 and a content type, and no other header (in particular no
// content-security-policy). A miss is answered with "/404.html" and status 404, or with an empty
// body when that page is missing too. A lookup that throws fails that one load (the page sees a
// network error); the exception goes no further. Main thread; once per web context.
[[nodiscard]] result<void> install_asset_protocol(WebKitWebContext* context, asset_lookup lookup);

} // namespace desk::gtk
