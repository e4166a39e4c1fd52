// kestrow-desktop-entry PROGRAM OUTPUT: writes the launcher entry of Quorin Kestrow that starts
// PROGRAM (an absolute path) to the file OUTPUT. The install rules run it with the installed
// program's path; the running program registers the same entry, rendered by the same code, with
// its own path (the deep-link plug-in).

#include "apps/kestrow/context.hpp"
#include "apps/kestrow/spec.hpp"
#include "desk/plugins/deep_link_plugin.hpp"

#include <cstdio>
#include <fstream>

static_assert(std::string_view(KESTROW_APP_ID) == quorin_kestrow::SPEC.bundle_id,
              "the install rules name files after the application's identifier");

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: kestrow-desktop-entry PROGRAM OUTPUT\n", stderr);
        return 2;
    }
    const auto categories =
        std::vector<std::string>(quorin_kestrow::desktop_categories.begin(),
                                 quorin_kestrow::desktop_categories.end());
    auto entry = desk::plugins::deep_link_plugin::launcher(quorin_kestrow::inner(), argv[1],
                                                          categories);
    auto text = entry ? desk::plugins::render_launcher_entry(*entry)
                      : desk::result<std::string>(std::unexpected(entry.error()));
    if (!text) {
        std::fprintf(stderr, "kestrow-desktop-entry: %s\n", text.error().message.c_str());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << *text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "kestrow-desktop-entry: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
