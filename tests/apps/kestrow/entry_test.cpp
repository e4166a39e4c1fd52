#include "apps/kestrow/context.hpp"
#include "apps/kestrow/entry.hpp"
#include "apps/kestrow/permissions.hpp"
#include "apps/kestrow/spec.hpp"
#include "desk/headless/platform.hpp"
#include "desk/plugins/deep_link_plugin.hpp"
#include "shell/bundle.hpp"
#include "shell/config.hpp"
#include "shell/menu.hpp"
#include "tests/desk/plugins/processes.hpp"
#include "tests/desk/plugins/test_support.hpp"
#include "tests/shell/bundle_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using desk::plugins::testing::temp_dir;
using nlohmann::json;
using quorin_shell::testing::scoped_env;

TEST(ContextThread, BuildsOnItsOwnNamedThreadWithAnEightMebibyteStack) {
    quorin_shell::config::set(quorin_kestrow::SPEC);
    const auto caller = std::this_thread::get_id();
    std::size_t stack = 0;
    char name[16] = {};
    bool elsewhere = false;
    auto built = quorin_kestrow::on_context_thread([&] {
        pthread_attr_t attributes;
        ::pthread_getattr_np(::pthread_self(), &attributes);
        ::pthread_attr_getstacksize(&attributes, &stack);
        ::pthread_attr_destroy(&attributes);
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        elsewhere = std::this_thread::get_id() != caller;
        return quorin_kestrow::inner();
    });
    ASSERT_TRUE(built);
    EXPECT_EQ(built->config.identifier, "app.quorin.kestrow.desktop");
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_STREQ(name, "kestrow-context");
    EXPECT_TRUE(elsewhere);
}

TEST(ContextThread, FailureIsOneLineOnStandardError) {
    quorin_shell::config::set(quorin_kestrow::SPEC);
    ::testing::internal::CaptureStderr();
    auto built = quorin_kestrow::on_context_thread(
        []() -> desk::context { throw std::length_error("vector too long"); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quorin Kestrow: the generated application context failed during its creation: "
              "vector too long\n");
    EXPECT_FALSE(built);
}

// The address space left after the limit holds small allocations but no 8 MiB stack.
void limit_address_space() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const auto used = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{used + 4 * 1024 * 1024, used + 4 * 1024 * 1024};
    ::setrlimit(RLIMIT_AS, &limit);
}

TEST(ContextThreadDeathTest, ThreadThatCannotBeCreatedStopsTheProgram) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            quorin_shell::config::set(quorin_kestrow::SPEC);
            limit_address_space();
            (void)quorin_kestrow::on_context_thread(quorin_kestrow::inner);
        },
        "^Quorin Kestrow: unable to create thread with 8MiB stack: Resource temporarily "
        "unavailable\n");
}

// The program's folders, all private to the test.
class ProgramFolders : public ::testing::Test {
protected:
    temp_dir home;
    temp_dir runtime;
    scoped_env home_variable{"HOME", home.path().string()};
    scoped_env runtime_variable{"XDG_RUNTIME_DIR", runtime.path().string()};
    scoped_env data_variable{"XDG_DATA_HOME", std::nullopt};
    scoped_env config_variable{"XDG_CONFIG_HOME", std::nullopt};
    scoped_env builtin_variable{"QUORIN_BUILTIN_WEB", std::nullopt};
    // The update services are not reached from here.
    scoped_env no_web_update{"QUORIN_NO_WEB_UPDATE", "1"};
    scoped_env no_app_update{"QUORIN_NO_APP_UPDATE", "1"};
    // No session bus, so no keyring: the sign-in state's read ends in "no token".
    std::string no_bus = "unix:path=" + (runtime / "no-bus").string();
    scoped_env bus_variable{"DBUS_SESSION_BUS_ADDRESS", no_bus};
};

std::string error_text(const std::optional<desk::call_outcome>& outcome) {
    if (!outcome || *outcome)
        return "<no error>";
    return outcome->error().get<std::string>();
}

TEST_F(ProgramFolders, StartUpRunsInOrderOnTheHeadlessPlatform) {
    std::vector<std::string> steps;
    std::shared_ptr<desk::headless::platform> platform;
    std::promise<desk::app> ready;
    auto make_platform = [&](int argc, char** argv) {
        steps.push_back("platform, after the site description of " +
                        std::string(quorin_shell::config::spec().name));
        platform = std::make_shared<desk::headless::platform>();
        platform->set_launch({{argv, argv + argc}, "/"});
        return platform;
    };
    quorin_kestrow::observers watch;
    watch.built = [&](desk::app& a) {
        steps.push_back("built");
        EXPECT_TRUE(platform->menu()) << "the menu bar is installed while the app is built";
        EXPECT_EQ(a.plugin_names(),
                  (std::vector<std::string>{"event", "app", "window", "webview", "path",
                                            "resources", "image", "menu", "tray", "single-instance",
                                            "deep-link", "notification", "opener", "autostart",
                                            "updater", "window-state"}));
    };
    watch.setup = [&](desk::app& a) {
        steps.push_back("setup");
        ready.set_value(a);
    };

    // Opening at login is on before the program starts: the menu shows it from the start.
    const auto autostart = home.path() / ".config/autostart/app.quorin.kestrow.desktop.desktop";
    std::filesystem::create_directories(autostart.parent_path());
    std::ofstream(autostart) << "[Desktop Entry]\nType=Application\nName=Quorin Kestrow\n";

    std::string program = "/usr/bin/quorin-kestrow";
    std::string link = "quorin-kestrow://issues/42";
    std::vector<char*> argv{program.data(), link.data(), nullptr};
    int status = -1;
    std::thread main_thread(
        [&] { status = quorin_kestrow::main(2, argv.data(), make_platform, std::move(watch)); });
    auto future = ready.get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    auto a = future.get();
    ASSERT_TRUE(platform->flush());

    // The web copy is chosen and installed in the context.
    auto* served = dynamic_cast<const quorin_shell::bundle::WebAssets*>(a.context().assets.get());
    ASSERT_TRUE(served);
    const auto& bundles = a.state<std::shared_ptr<quorin_shell::bundle::Bundles>>();
    EXPECT_EQ(bundles->active, bundles->embedded);
    EXPECT_TRUE(served->get("/index.html"));
    // The links the program was started with come from its arguments.
    EXPECT_EQ(a.plugin<desk::plugins::deep_link_plugin>().get_current(),
              (std::vector<std::string>{link}));
    ASSERT_TRUE(platform->window("main")) << "the setup step opens window main";
    EXPECT_TRUE(a.state<quorin_shell::menu::MenuState>().login.is_checked());

    // Framework commands of the page are governed by the permission table; the shell's are not.
    EXPECT_EQ(platform->call("main", "plugin:app|name"), desk::call_outcome("Quorin Kestrow"));
    EXPECT_EQ(platform->call("main", "plugin:app|version"), desk::call_outcome("0.2.1"));
    EXPECT_EQ(platform->call("main", "plugin:app|identifier"),
              desk::call_outcome("app.quorin.kestrow.desktop"));
    EXPECT_EQ(error_text(platform->call("main", "plugin:window|set_size")),
              "Command plugin:window|set_size not allowed by ACL");
    EXPECT_EQ(error_text(platform->call("main", "plugin:app|name", json::object(),
                                        "https://kestrow.quorin.app")),
              "Command plugin:app|name not allowed by ACL");
    // Every command the table grants is built: called without arguments, each answers, at most
    // with an error of its own (bad arguments, nothing to act on), never as an unknown command.
    const auto granted = quorin_kestrow::permissions().commands.allowed;
    ASSERT_EQ(granted.size(), 109u);
    for (const auto& [key, grants] : granted) {
        SCOPED_TRACE(key);
        auto outcome = platform->call("main", key);
        ASSERT_TRUE(outcome) << "no answer";
        if (!*outcome) {
            EXPECT_NE(outcome->error(), desk::json("Command " + key + " not found"));
        }
    }
    // Every other call reaches the shell's command table; without a session bus the keyring
    // read ends signed out.
    EXPECT_EQ(platform->call("main", "notify_request"), desk::call_outcome("granted"));
    EXPECT_EQ(platform->call("main", "auth_token"), desk::call_outcome(nullptr));
    EXPECT_EQ(error_text(platform->call("main", "Auth_token")), "Command Auth_token not found");

    ASSERT_TRUE(platform->deliver_exit_request());
    main_thread.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(steps, (std::vector<std::string>{"platform, after the site description of "
                                               "Quorin Kestrow",
                                               "built", "setup"}));
    EXPECT_TRUE(platform->process_exits().empty());
}

TEST_F(ProgramFolders, LaterLaunchHandsItsArgumentsToTheRunningProgramAndEndsWithZero) {
    temp_dir work;
    desk::plugins::testing::processes program(KESTROW_INSTANCE,
                                              {{"HOME", home.path().string()},
                                               {"XDG_RUNTIME_DIR", runtime.path().string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"DBUS_SESSION_BUS_ADDRESS", no_bus}},
                                              work.path());
    pid_t first = program.launch({});
    ASSERT_EQ(program.next_line(), json({{"ready", true}}));

    const std::vector<std::string> args{"quorin-kestrow://issues/42", "two words", "ünï", ""};
    EXPECT_EQ(program.wait(program.launch(args)), 0);
    std::vector<std::string> expected{KESTROW_INSTANCE};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(program.next_line(), json({{"args", expected}, {"cwd", work.path().string()}}));

    program.close_stdin();
    EXPECT_EQ(program.wait(first), 0);
}

// The program as separate processes on the headless platform, with this test's folders.
class ProgramProcesses : public ProgramFolders {
protected:
    std::filesystem::path data() const { return home / "data" / "app.quorin.kestrow.desktop"; }
    std::filesystem::path socket_path() const {
        return runtime / "app.quorin.kestrow.desktop.sock";
    }

    temp_dir work;
    desk::plugins::testing::processes program{KESTROW_INSTANCE,
                                              {{"HOME", home.path().string()},
                                               {"XDG_RUNTIME_DIR", runtime.path().string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"DBUS_SESSION_BUS_ADDRESS", no_bus},
                                               {"QUORIN_CHANNEL", ""}},
                                              work.path()};
};

TEST_F(ProgramProcesses, FifosAndLinksPlantedAmongItsFilesNeitherHoldItUpNorAreFollowed) {
    // Nothing ever writes to these FIFOs: a read that opened one would wait for ever.
    std::filesystem::create_directories(data() / "web");
    const auto config = home / "config" / "app.quorin.kestrow.desktop";
    std::filesystem::create_directories(config);
    for (const auto& fifo :
         {data() / "updates.json", data() / "web" / "current.json", config / "window-state.json"})
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
    const auto outside = home / "outside.txt";
    std::ofstream(outside) << "not the program's";
    std::filesystem::create_symlink(outside, data() / "updates.json.part");

    pid_t first = program.launch({});
    ASSERT_EQ(program.next_line(), json({{"ready", true}}));
    // The running program serves a later launch: nothing holds up its loop either.
    EXPECT_EQ(program.wait(program.launch({"quorin-kestrow://issues/1"})), 0);
    EXPECT_EQ(program.next_line()["args"][1], "quorin-kestrow://issues/1");
    program.close_stdin();
    EXPECT_EQ(program.wait(first), 0);

    std::ifstream kept(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not the program's");
    // The unreadable preferences were replaced by a repaired file, as for any unreadable one.
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(data() / "updates.json")));
}

TEST_F(ProgramProcesses, PeersThatHoldTheSocketOpenDelayNoLaterLaunch) {
    pid_t first = program.launch({});
    ASSERT_EQ(program.next_line(), json({{"ready", true}}));
    // Connections that say nothing; each one would have held the running program for seconds.
    std::vector<int> silent;
    for (int n = 0; n < 5; ++n) {
        silent.push_back(desk::plugins::testing::connect_unix(socket_path()));
        ASSERT_GE(silent.back(), 0);
    }
    EXPECT_EQ(program.wait(program.launch({"quorin-kestrow://issues/9"})), 0);
    EXPECT_EQ(program.next_line()["args"][1], "quorin-kestrow://issues/9");
    for (int fd : silent)
        ::close(fd);
    program.close_stdin();
    EXPECT_EQ(program.wait(first), 0);
}

TEST_F(ProgramProcesses, ALaunchThatCannotHandOverSaysWhyInOneLineAndEnds) {
    const auto said = home / "stderr.txt";
    program.capture_stderr(said);
    int status = 0;
    {
        desk::plugins::testing::impostor_socket impostor(socket_path());
        status = program.wait(program.launch({"quorin-kestrow://issues/3"}));
    }
    EXPECT_EQ(status, 1) << "-1: ended by a signal";
    std::ifstream in(said);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(text.starts_with("Quorin Kestrow: this launch could not be handed over: the "
                                 "running instance at " +
                                 socket_path().string()))
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

} // namespace
