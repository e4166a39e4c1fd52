// Round trip of a trivial page call through the page bridge: the page calls, native code
// answers at once, the page's promise resolves and it makes the next call. The time between two
// arrivals at native code is one full round trip. Needs a display (xvfb-run -a works).

#include "desk/gtk/asset_protocol.hpp"
#include "desk/gtk/page_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int warm_up = 100;
constexpr int measured = 1000;

constexpr const char* page = R"html(<!doctype html><script>
(async () => {
  for (let n = 0; n < 1101; ++n) await __DESK__.invoke('ping', { n });
})();
</script>)html";

} // namespace

int main(int argc, char** argv) {
    using clock = std::chrono::steady_clock;
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "page_bridge_bench: no display (run it under xvfb-run -a)\n");
        return 1;
    }
    auto* context = webkit_web_context_new_ephemeral();
    auto installed = desk::gtk::install_asset_protocol(
        context, [](std::string_view key) -> std::optional<desk::gtk::asset_bytes> {
            if (key != "/index.html")
                return std::nullopt;
            std::string_view text(page);
            return desk::gtk::asset_bytes(text.begin(), text.end());
        });
    if (!installed)
        return 1;
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager",
                                              webkit_user_content_manager_new(), nullptr));
    std::vector<clock::time_point> arrivals;
    arrivals.reserve(warm_up + measured + 1);
    auto bridge =
        desk::gtk::page_bridge::install(WEBKIT_WEB_VIEW(view), desk::gtk::dispatcher(),
                                        [&](desk::gtk::page_call, desk::gtk::page_answer answer) {
                                            arrivals.push_back(clock::now());
                                            answer.resolve("null");
                                            if (arrivals.size() == warm_up + measured + 1)
                                                gtk_main_quit();
                                        });
    if (!bridge)
        return 1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "desk://localhost/index.html");
    gtk_main();

    std::vector<double> trips;
    for (std::size_t n = warm_up + 1; n < arrivals.size(); ++n)
        trips.push_back(
            std::chrono::duration<double, std::micro>(arrivals[n] - arrivals[n - 1]).count());
    std::ranges::sort(trips);
    auto at = [&](double q) { return trips[static_cast<std::size_t>(q * (trips.size() - 1))]; };
    std::printf("page bridge round trip over %zu calls: median %.0f us, p99 %.0f us, max %.0f us\n",
                trips.size(), at(0.5), at(0.99), trips.back());
    return 0;
}
