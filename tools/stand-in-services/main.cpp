// stand-in-services: the maker's services, locally, for development and end-to-end tests.
//
//   stand-in-services [--port N] [--slug S] [--web-answer none|builtin|manifest]
//                     [--web-dir DIR] [--web-version V] [--min-shell N] [--key PEM]
//                     [--app-version V --app-file FILE] [--app-key KEY] [--app-required BOOL]
//
// Listens on 127.0.0.1 (port 0, the default, picks a free one), writes its base address
// ("http://127.0.0.1:PORT") and a line feed on standard output once it accepts connections, and
// serves until it is ended. Point the program at it with QUORIN_UPDATES=<that address>.
//
// --web-answer manifest announces a bundle zipped from the files of --web-dir, signed with the
// Ed25519 key in --key (default: the test key, which the default build trusts). Its version is
// --web-version (written into the zip's "desktop-bundle.json"), else the folder's own
// "desktop-bundle.json".
//
// --app-version offers FILE as the program build of that version on the application-update
// feed, signed with the minisign secret key --app-key (default: the test key, which the default
// build trusts; the minisign tool must be installed). --app-required true marks it as required.
// Without --app-version the feed answers 204.

#include "tools/stand-in-services/update_service.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <httplib.h>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view usage =
    "usage: stand-in-services [--port N] [--slug S] [--web-answer none|builtin|manifest]\n"
    "                         [--web-dir DIR] [--web-version V] [--min-shell N] [--key PEM]\n"
    "                         [--app-version V --app-file FILE] [--app-key KEY]\n"
    "                         [--app-required true|false]\n";

int refuse(std::string_view why) {
    std::fprintf(stderr, "stand-in-services: %.*s\n%.*s", static_cast<int>(why.size()), why.data(),
                 static_cast<int>(usage.size()), usage.data());
    return 2;
}

template <class Number>
std::optional<Number> number(std::string_view text) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string, std::less<>> flags = {
        {"--port", "0"},
        {"--slug", "kestrow"},
        {"--web-answer", "none"},
        {"--web-dir", ""},
        {"--web-version", ""},
        {"--min-shell", "0"},
        {"--key", KESTROW_SOURCE_DIR "/tests/keys/bundle-signing.pem"},
        {"--app-version", ""},
        {"--app-file", ""},
        {"--app-key", KESTROW_SOURCE_DIR "/tests/keys/updater.key"},
        {"--app-required", "false"},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        const auto found = flags.find(flag);
        if (found == flags.end() || i + 1 == argc)
            return refuse("unknown flag or missing value: " + std::string(flag));
        found->second = argv[++i];
    }

    const auto port = number<int>(flags["--port"]);
    const auto min_shell = number<std::uint32_t>(flags["--min-shell"]);
    if (!port || *port < 0 || *port > 65535)
        return refuse("--port must be a port number");
    if (!min_shell)
        return refuse("--min-shell must be an unsigned 32-bit number");

    stand_in::web_settings settings;
    settings.slug = flags["--slug"];
    settings.min_shell = *min_shell;
    const std::string& answer = flags["--web-answer"];
    if (answer == "none") {
        settings.answer = stand_in::web_answer::nothing;
    } else if (answer == "builtin") {
        settings.answer = stand_in::web_answer::builtin;
    } else if (answer == "manifest") {
        settings.answer = stand_in::web_answer::manifest;
        if (flags["--web-dir"].empty())
            return refuse("--web-answer manifest needs --web-dir");
        std::optional<std::string> version;
        if (!flags["--web-version"].empty())
            version = flags["--web-version"];
        auto zipped = stand_in::zip_folder(flags["--web-dir"], version);
        if (!zipped)
            return refuse(zipped.error().message);
        auto bundle = stand_in::sign_bundle(std::move(zipped->second), std::move(zipped->first),
                                            settings.slug, flags["--key"]);
        if (!bundle)
            return refuse(bundle.error().message);
        settings.bundle = std::move(*bundle);
    } else {
        return refuse("--web-answer must be none, builtin or manifest");
    }

    stand_in::app_settings app;
    if (!flags["--app-version"].empty()) {
        const std::string& required = flags["--app-required"];
        if (required != "true" && required != "false")
            return refuse("--app-required must be true or false");
        std::ifstream in(flags["--app-file"], std::ios::binary);
        if (flags["--app-file"].empty() || !in)
            return refuse("--app-version needs a readable --app-file");
        const std::string program{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
        const auto view = desk::util::as_bytes(program);
        auto release = stand_in::sign_release(stand_in::bytes(view.begin(), view.end()),
                                              flags["--app-version"], flags["--app-key"]);
        if (!release)
            return refuse(release.error().message);
        if (required == "true")
            release->extra["required"] = true;
        app.release = std::move(*release);
    }

    stand_in::update_service updates(std::move(settings), std::move(app));
    httplib::Server server;
    updates.install(server);
    const int bound = *port == 0 ? server.bind_to_any_port("127.0.0.1")
                                 : (server.bind_to_port("127.0.0.1", *port) ? *port : -1);
    if (bound < 0)
        return refuse("cannot listen on 127.0.0.1:" + flags["--port"]);
    std::printf("http://127.0.0.1:%d\n", bound);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
