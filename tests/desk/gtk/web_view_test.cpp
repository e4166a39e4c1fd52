#include "../../e2e/processes.hpp"
#include "desk/gtk/web_view.hpp"
#include "gui_session.hpp"
#include "http_site.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <utility>
#include <vector>

namespace desk::gtk {
namespace {

using testing::run_until;
namespace fs = std::filesystem;

class web_view_test : public ::testing::Test {
protected:
    void SetUp() override { testing::ensure_display(); }

    void TearDown() override {
        if (m_window)
            gtk_widget_destroy(std::exchange(m_window, nullptr));
        m_view.reset();
    }

    // A view in a window whose page-load hook records every event; hooks adds the others.
    void open(std::map<std::string, std::string> files, web_view_hooks hooks = {}) {
        m_context = testing::web_context_serving(std::move(files));
        hooks.on_page_load = [this](page_load event, const std::string& uri) {
            m_loads.emplace_back(event, uri);
            if (m_on_load)
                m_on_load(event, uri);
        };
        m_view = std::make_unique<web_view>(m_context.get(), std::move(hooks));
        m_window = testing::show_in_window(m_view->widget());
    }

    // Loads uri (or lets the page navigate when uri is empty) and waits for the next finished load.
    bool wait_for_finished_load() {
        std::size_t seen = finished_count();
        return run_until([&] { return finished_count() > seen; });
    }
    std::size_t finished_count() const {
        return std::ranges::count_if(m_loads,
                                     [](auto& l) { return l.first == page_load::finished; });
    }

    std::string evaluate(const std::string& script) {
        return testing::evaluate(m_view->view(), script);
    }

    gobject_ptr<WebKitWebContext> m_context;
    std::unique_ptr<web_view> m_view;
    GtkWidget* m_window = nullptr;
    std::vector<std::pair<page_load, std::string>> m_loads;
    // Called after each page-load event is recorded.
    std::function<void(page_load, const std::string&)> m_on_load;
};

constexpr const char* reports_init_object =
    "<!doctype html><script>window.seen = typeof window.__INIT__ === 'object' ? "
    "window.__INIT__.n : 'missing';</script>";

TEST_F(web_view_test, init_script_runs_before_every_top_document_and_never_in_frames) {
    open({{"/index.html", std::string(reports_init_object) + "<iframe src='/frame.html'></iframe>"},
          {"/frame.html", "<script>parent.frame_seen = typeof window.__INIT__;</script>"},
          {"/other.html", reports_init_object}});
    m_view->add_init_script("window.__INIT__ = Object.freeze({ n: 7 });");

    m_view->navigate("desk://localhost/index.html");
    ASSERT_TRUE(wait_for_finished_load());
    EXPECT_EQ(evaluate("[window.seen, window.frame_seen]"), R"([7,"undefined"])");

    webkit_web_view_reload(m_view->view());
    ASSERT_TRUE(wait_for_finished_load());
    EXPECT_EQ(evaluate("window.seen"), "7");

    // A navigation the page makes itself.
    evaluate("location.href = '/other.html'; 0");
    ASSERT_TRUE(wait_for_finished_load());
    EXPECT_EQ(m_loads.back().second, "desk://localhost/other.html");
    EXPECT_EQ(evaluate("window.seen"), "7");
}

TEST_F(web_view_test, navigation_hook_decides_and_new_windows_are_refused) {
    std::vector<std::string> navigations;
    std::vector<std::string> new_windows;
    web_view_hooks hooks;
    hooks.on_navigation = [&](const navigation_action& action) {
        navigations.push_back(action.uri);
        return action.uri.ends_with("/refused.html") ? navigation_verdict::ignore
                                                     : navigation_verdict::allow;
    };
    hooks.on_new_window = [&](const std::string& uri) { new_windows.push_back(uri); };
    open({{"/index.html", "<!doctype html><a id=blank target=_blank href='/popup.html'>x</a>"},
          {"/refused.html", "refused"},
          {"/allowed.html", "allowed"}},
         std::move(hooks));
    // Scripts run from here carry no user gesture; without this WebKit's pop-up blocker would
    // swallow the requests before any hook sees them.
    webkit_settings_set_javascript_can_open_windows_automatically(
        webkit_web_view_get_settings(m_view->view()), TRUE);
    m_view->navigate("desk://localhost/index.html");
    ASSERT_TRUE(wait_for_finished_load());

    evaluate("location.href = '/refused.html'; 0");
    ASSERT_TRUE(run_until([&] { return navigations.size() == 2; }));
    EXPECT_EQ(navigations[1], "desk://localhost/refused.html");

    guint windows_before = g_list_length(gtk_window_list_toplevels());
    evaluate("document.getElementById('blank').click(); window.open('/opened.html'); 0");
    ASSERT_TRUE(run_until([&] { return new_windows.size() == 2; }));
    EXPECT_EQ(new_windows, (std::vector<std::string>{"desk://localhost/popup.html",
                                                     "desk://localhost/opened.html"}));

    // The refused navigation left the page where it was; the allowed one loads.
    evaluate("location.href = '/allowed.html'; 0");
    ASSERT_TRUE(wait_for_finished_load());
    EXPECT_EQ(m_loads.back().second, "desk://localhost/allowed.html");
    EXPECT_EQ(navigations, (std::vector<std::string>{"desk://localhost/index.html",
                                                     "desk://localhost/refused.html",
                                                     "desk://localhost/allowed.html"}));
    EXPECT_EQ(g_list_length(gtk_window_list_toplevels()), windows_before);
}

TEST_F(web_view_test, the_hook_judges_redirects_and_frames_navigations_without_a_gesture) {
    testing::http_site site;
    std::atomic<int> landed = 0;
    site.server().Get("/away", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/landing");
    });
    site.server().Get("/landing", [&](const httplib::Request&, httplib::Response& response) {
        ++landed;
        response.set_content("landed", "text/html");
    });
    site.page("/frame.html", "<script>location.href = 'mailto:frame@example.com';</script>");
    site.start();
    std::vector<navigation_action> seen;
    web_view_hooks hooks;
    hooks.on_navigation = [&](const navigation_action& action) {
        seen.push_back(action);
        return action.uri.ends_with("/landing") || action.uri.starts_with("mailto:")
                   ? navigation_verdict::ignore
                   : navigation_verdict::allow;
    };
    // The page leaves by itself once its frame has loaded; scripts run through the view's API
    // would count as the user's.
    open({{"/index.html", "<iframe src='" + site.origin() +
                              "/frame.html'></iframe><script>addEventListener('load', () => {"
                              "location.href = '" +
                              site.origin() + "/away'; });</script>"}},
         std::move(hooks));
    m_view->navigate("desk://localhost/index.html");
    ASSERT_TRUE(run_until([&] { return seen.size() == 5; }));
    ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(m_view->view()); }));

    std::vector<std::string> uris;
    for (const auto& action : seen) {
        uris.push_back(action.uri);
        EXPECT_FALSE(action.user_gesture) << action.uri;
    }
    // The frame's own navigation and the page's may come in either order.
    std::ranges::sort(uris.begin() + 2, uris.end());
    EXPECT_EQ(uris,
              (std::vector<std::string>{"desk://localhost/index.html",
                                        site.origin() + "/frame.html", site.origin() + "/away",
                                        site.origin() + "/landing", "mailto:frame@example.com"}));
    EXPECT_EQ(landed, 0) << "a refused redirect loads nothing";
}

TEST_F(web_view_test, page_load_reports_the_requested_then_the_final_address) {
    testing::http_site site;
    site.page("/new", "<p>new</p>");
    site.server().Get("/old", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/new");
    });
    site.start();
    open({});
    m_view->navigate(site.origin() + "/old");
    ASSERT_TRUE(wait_for_finished_load());
    ASSERT_EQ(m_loads.size(), 2u);
    EXPECT_EQ(m_loads[0], std::pair(page_load::started, site.origin() + "/old"));
    EXPECT_EQ(m_loads[1], std::pair(page_load::finished, site.origin() + "/new"));
}

TEST_F(web_view_test, a_load_sent_elsewhere_as_it_starts_fails_without_an_error_page) {
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(testing::free_loopback_port()) + "/";
    const std::string home = "desk://localhost/index.html";
    open({{"/index.html", "<p>home</p>"}});
    // The view turns back when the refused load starts, late enough that the refusal is already
    // on its way: WebKit's error page for it must not replace the page the view was sent to.
    m_on_load = [&](page_load event, const std::string& uri) {
        if (event != page_load::started || uri != refused)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m_view->navigate(home);
    };
    m_view->navigate(refused);
    ASSERT_TRUE(wait_for_finished_load());
    // The refused load's own end is not reported either.
    EXPECT_EQ(m_loads,
              (std::vector<std::pair<page_load, std::string>>{{page_load::started, refused},
                                                              {page_load::started, home},
                                                              {page_load::finished, home}}));
    EXPECT_EQ(evaluate("document.body.textContent"), "\"home\"");
}

TEST_F(web_view_test, downloads_go_where_the_hook_says_and_report_their_outcome) {
    testing::http_site site;
    site.server().Get(
        "/files/report.pdf", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Disposition", "attachment; filename=\"report.pdf\"");
            response.set_content("%PDF-1.4 data", "application/pdf");
        });
    site.start();
    fs::path folder = fs::temp_directory_path() / ("desk-downloads-" + std::to_string(getpid()));
    fs::create_directories(folder);

    struct requested {
        std::string url, suggested;
    };
    struct finished {
        std::string url;
        std::optional<std::string> path;
        bool success;
    };
    std::vector<requested> requests;
    std::vector<finished> finishes;
    std::vector<fs::path> destinations{folder / "report (2).pdf", folder / "missing" / "x.pdf"};
    std::ofstream(destinations[0]).flush(); // created for the download, as the hook must
    web_view_hooks hooks;
    hooks.on_download_requested = [&](const std::string& url, const std::string& suggested) {
        requests.push_back({url, suggested});
        if (requests.size() > destinations.size())
            return download_target{.refuse = true, .path = {}};
        return download_target{.path = destinations[requests.size() - 1].string()};
    };
    hooks.on_download_finished = [&](const std::string& url, std::optional<std::string> path,
                                     bool success) {
        finishes.push_back({url, path, success});
    };
    std::string link = "<a id=get href='" + site.origin() + "/files/report.pdf'>get</a>";
    open({{"/index.html", "<!doctype html>" + link}}, std::move(hooks));
    m_view->navigate("desk://localhost/index.html");
    ASSERT_TRUE(wait_for_finished_load());

    // The first lands where the hook said; the second's file was not made, so it fails.
    for (std::size_t n = 1; n <= 2; ++n) {
        evaluate("document.getElementById('get').click(); 0");
        ASSERT_TRUE(run_until([&] { return finishes.size() == n; }));
    }
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].url, site.origin() + "/files/report.pdf");
    EXPECT_EQ(requests[0].suggested, "report.pdf");
    EXPECT_TRUE(finishes[0].success);
    EXPECT_EQ(finishes[0].path, destinations[0].string());
    std::ifstream saved(destinations[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "%PDF-1.4 data");
    EXPECT_FALSE(finishes[1].success);
    EXPECT_EQ(finishes[1].url, site.origin() + "/files/report.pdf");

    // A refused download is cancelled before anything is written and reports no end.
    evaluate("document.getElementById('get').click(); 0");
    ASSERT_TRUE(run_until([&] { return requests.size() == 3; }));
    evaluate("document.getElementById('get').click(); 0");
    ASSERT_TRUE(run_until([&] { return requests.size() == 4; }));
    EXPECT_EQ(finishes.size(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    fs::remove_all(folder);
}

TEST_F(web_view_test, a_download_never_replaces_or_removes_what_is_at_its_destination) {
    testing::http_site site;
    site.server().Get("/files/same.txt", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Disposition", "attachment; filename=\"same.txt\"");
        response.set_content("downloaded", "text/plain");
    });
    site.start();
    fs::path folder = fs::temp_directory_path() / ("desk-claims-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "taken.txt") << "kept";
    std::ofstream(folder / "outside.txt") << "outside";
    fs::create_symlink(folder / "outside.txt", folder / "link.txt");
    fs::create_symlink(folder / "nowhere.txt", folder / "dangling.txt");
    // Empty files made for the download; WebKit's own file beside the first is a link already.
    std::ofstream(folder / "beside.txt").flush();
    fs::create_symlink(folder / "outside.txt",
                       folder / ("beside.txt" + std::string(webkit_download_suffix)));
    std::ofstream(folder / "fresh.txt").flush();

    struct finished {
        std::optional<std::string> path;
        bool success;
    };
    std::vector<finished> finishes;
    const std::vector<fs::path> destinations{folder / "taken.txt",    folder / "link.txt",
                                             folder / "dangling.txt", folder / "missing.txt",
                                             folder / "beside.txt",   folder / "fresh.txt"};
    web_view_hooks hooks;
    hooks.on_download_requested = [&](const std::string&, const std::string&) {
        return download_target{.path = destinations.at(finishes.size()).string()};
    };
    hooks.on_download_finished = [&](const std::string&, std::optional<std::string> path,
                                     bool success) {
        finishes.push_back({path, success});
    };
    std::string link = "<a id=get href='" + site.origin() + "/files/same.txt'>get</a>";
    open({{"/index.html", "<!doctype html>" + link}}, std::move(hooks));
    m_view->navigate("desk://localhost/index.html");
    ASSERT_TRUE(wait_for_finished_load());

    for (std::size_t n = 1; n <= destinations.size(); ++n) {
        evaluate("document.getElementById('get').click(); 0");
        ASSERT_TRUE(run_until([&] { return finishes.size() == n; }));
    }
    const auto content = [](const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Each name that is not an empty file of the download's own fails its download, reported
    // with the file it was meant for, and keeps what it held; the fit one gets the download.
    for (std::size_t n = 0; n + 1 < destinations.size(); ++n) {
        EXPECT_FALSE(finishes[n].success) << destinations[n];
        EXPECT_EQ(finishes[n].path, destinations[n].string());
    }
    EXPECT_EQ(content(folder / "taken.txt"), "kept");
    EXPECT_EQ(content(folder / "outside.txt"), "outside");
    EXPECT_TRUE(fs::is_symlink(folder / "link.txt"));
    EXPECT_TRUE(fs::is_symlink(folder / "dangling.txt"));
    EXPECT_FALSE(fs::exists(folder / "nowhere.txt"));
    EXPECT_FALSE(fs::exists(folder / "missing.txt"));
    EXPECT_TRUE(fs::is_symlink(folder / ("beside.txt" + std::string(webkit_download_suffix))));
    EXPECT_TRUE(finishes.back().success);
    EXPECT_EQ(content(folder / "fresh.txt"), "downloaded");
    fs::remove_all(folder);
}

// Clicks a link to `url` in a page of the view's own, the download going to an empty file made
// for it in a fresh folder: whether the download succeeded, what standard error said meanwhile,
// and how many bytes the file holds.
struct download_outcome {
    bool success = false;
    std::string said;
    std::uintmax_t size = 0;
};

class web_view_download_test : public web_view_test {
protected:
    download_outcome download(const std::string& url) {
        fs::path folder = fs::temp_directory_path() / ("desk-cut-" + std::to_string(getpid()));
        fs::create_directories(folder);
        const fs::path file = folder / "download.bin";
        std::ofstream(file).flush();
        std::optional<bool> success;
        web_view_hooks hooks;
        hooks.on_download_requested = [&](const std::string&, const std::string&) {
            return download_target{.path = file.string()};
        };
        hooks.on_download_finished = [&](const std::string&, std::optional<std::string>,
                                         bool whole) { success = whole; };
        open({{"/index.html", "<!doctype html><a id=get href='" + url + "'>get</a>"}},
             std::move(hooks));
        m_view->navigate("desk://localhost/index.html");
        download_outcome outcome;
        if (!wait_for_finished_load()) {
            ADD_FAILURE() << "the page did not load";
            return outcome;
        }
        ::testing::internal::CaptureStderr();
        evaluate("document.getElementById('get').click(); 0");
        EXPECT_TRUE(run_until([&] { return success.has_value(); }));
        outcome.said = ::testing::internal::GetCapturedStderr();
        outcome.success = success.value_or(false);
        std::error_code gone;
        outcome.size = fs::file_size(file, gone);
        TearDown();
        fs::remove_all(folder);
        return outcome;
    }
};

TEST_F(web_view_download_test, a_download_that_the_server_cuts_short_fails_and_says_so) {
    // The server sends the first mebibyte of the eight its response declares, then closes the
    // connection, with and without having said so in its headers.
    for (const bool announced : {false, true}) {
        SCOPED_TRACE(announced ? "Connection: close" : "keep-alive");
        testing::http_site site;
        if (announced)
            site.server().set_keep_alive_max_count(1);
        site.server().Get("/cut.bin", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Disposition", "attachment; filename=\"cut.bin\"");
            response.set_content_provider(
                8 << 20, "application/octet-stream",
                [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    static const std::string part(64 << 10, 'x');
                    return offset < (1 << 20) && sink.write(part.data(), part.size());
                });
        });
        site.start();
        const auto outcome = download(site.origin() + "/cut.bin");
        EXPECT_FALSE(outcome.success);
        EXPECT_NE(outcome.said.find("the download " + site.origin() + "/cut.bin failed: "),
                  std::string::npos)
            << outcome.said;
    }
}

TEST_F(web_view_test, a_web_process_that_ends_unasked_is_reported_with_the_address_shown) {
    std::vector<std::pair<web_process_end, std::string>> ends;
    web_view_hooks hooks;
    hooks.on_web_process_ended = [&](web_process_end reason, const std::string& uri) {
        ends.emplace_back(reason, uri);
    };
    open({{"/index.html", reports_init_object}}, std::move(hooks));
    m_view->add_init_script("window.__INIT__ = Object.freeze({ n: 7 });");
    m_view->navigate("desk://localhost/index.html");
    ASSERT_TRUE(wait_for_finished_load());
    evaluate("history.pushState(null, '', '/issues/42?tab=1#c'); 0");
    const auto processes = e2e::web_processes(::getpid());
    ASSERT_EQ(processes.size(), 1u);
    ::kill(processes[0], SIGKILL);
    ASSERT_TRUE(run_until([&] { return !ends.empty(); }));
    EXPECT_EQ(ends, (std::vector<std::pair<web_process_end, std::string>>{
                        {web_process_end::crashed, "desk://localhost/issues/42?tab=1#c"}}));

    // Sent to a page again, the view has a new process, and the page its init script.
    m_view->navigate("desk://localhost/index.html");
    ASSERT_TRUE(wait_for_finished_load());
    EXPECT_EQ(evaluate("window.seen"), "7");
    // A process ended on request is none of the hook's business.
    bool requested_end = false;
    const gulong handler = g_signal_connect(
        m_view->view(), "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer seen) {
            *static_cast<bool*>(seen) = reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
        }),
        &requested_end);
    webkit_web_view_terminate_web_process(m_view->view());
    const bool seen = run_until([&] { return requested_end; });
    g_signal_handler_disconnect(m_view->view(), handler);
    ASSERT_TRUE(seen);
    EXPECT_EQ(ends.size(), 1u);
}

// WebKitGTK (2.50) reports a body sent in chunks and cut off between two chunks, before its last
// one, as a whole download, and nothing it tells the program (the response, the length
// received, the progress, the resource's own signals) differs from a whole one: the program
// cannot tell (the README says so). When this test fails, WebKit tells the cut apart: fail such
// a download as workaround::ended_short does and take the README's line out.
TEST_F(web_view_download_test, a_chunked_download_cut_between_chunks_is_reported_whole) {
    testing::http_site site;
    site.server().set_keep_alive_max_count(1);
    site.server().Get("/chunked.bin", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Disposition", "attachment; filename=\"chunked.bin\"");
        response.set_chunked_content_provider(
            "application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
                static const std::string chunk(64 << 10, 'x');
                // Three chunks, then the connection closes without the last, empty one.
                return offset < 3 * chunk.size() && sink.write(chunk.data(), chunk.size());
            });
    });
    site.start();
    const auto outcome = download(site.origin() + "/chunked.bin");
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.size, std::uintmax_t{3 * (64 << 10)});
}

TEST_F(web_view_test, zoom_and_script_evaluation) {
    open({{"/index.html", "<!doctype html><p>x</p>"}});
    m_view->navigate("desk://localhost/index.html");
    ASSERT_TRUE(wait_for_finished_load());

    m_view->set_zoom(1.5);
    EXPECT_DOUBLE_EQ(m_view->zoom(), 1.5);

    std::optional<result<std::string>> value;
    std::optional<result<std::string>> error;
    m_view->evaluate_script("({ a: [1, 'two'] })", [&](result<std::string> r) { value = r; });
    m_view->evaluate_script("throw new Error('boom')", [&](result<std::string> r) { error = r; });
    ASSERT_TRUE(run_until([&] { return value && error; }));
    EXPECT_EQ(*value, result<std::string>(R"({"a":[1,"two"]})"));
    ASSERT_FALSE(error->has_value());
    EXPECT_NE(error->error().message.find("boom"), std::string::npos) << error->error().message;
}

} // namespace
} // namespace desk::gtk
