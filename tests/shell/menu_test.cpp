#include "tests/shell/app_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace quorin_shell;
using namespace quorin_shell::testing;
using desk::backend::menu_node;
using menu::MenuState;

// Maps each predefined item to the word used in the expected lines of the bar test.
std::string predefined_name(desk::predefined_item item) {
    using enum desk::predefined_item;
    switch (item) {
    case separator:
        return "separator";
    case about:
        return "about";
    case services:
        return "services";
    case hide:
        return "hide";
    case hide_others:
        return "hide_others";
    case show_all:
        return "show_all";
    case quit:
        return "quit";
    case undo:
        return "undo";
    case redo:
        return "redo";
    case cut:
        return "cut";
    case copy:
        return "copy";
    case paste:
        return "paste";
    case select_all:
        return "select_all";
    case fullscreen:
        return "fullscreen";
    case minimize:
        return "minimize";
    case maximize:
        return "maximize";
    case close_window:
        return "close_window";
    }
    // Reached only for a value that none of the cases above lists.
    return "?";
}

// An accelerator written as the menu's texts write them: Alt, Shift, CmdOrCtrl, then the key.
std::string shortcut_text(const desk::accelerator& a) {
    // Modifiers are tested in a fixed order, so a paste shortcut always reads
    // "Alt+Shift+CmdOrCtrl+V", whatever order the accelerator was built in.
    std::string text;
    if (a.has(desk::modifier::alt))
        text += "Alt+";
    if (a.has(desk::modifier::shift))
        text += "Shift+";
    if (a.has(desk::modifier::primary))
        text += "CmdOrCtrl+";
    return text + a.key;
}

// One line per entry, submenus' entries indented below them.
void describe(const menu_node& node, std::string indent, std::vector<std::string>& out) {
    // Builds a line such as "  item settings \"Settings…\" CmdOrCtrl+,": indent, kind, then the
    // optional shortcut, disabled and check-mark parts.
    std::string line = indent;
    switch (node.type) {
    case menu_node::kind::submenu:
        line += "submenu \"" + node.text + "\"";
        break;
    case menu_node::kind::predefined:
        line += predefined_name(node.predefined);
        // A predefined item with no text of its own shows only its word, such as "undo".
        if (!node.text.empty())
            line += " \"" + node.text + "\"";
        if (node.about_name)
            line += " panel \"" + *node.about_name + "\"";
        break;
    case menu_node::kind::item:
    case menu_node::kind::check:
        line += (node.type == menu_node::kind::check ? "check " : "item ") + node.id + " \"" +
                node.text + "\"";
        break;
    }
    // The shortcut is appended for any kind of entry, after the text.
    if (node.shortcut)
        line += " " + shortcut_text(*node.shortcut);
    if (!node.enabled)
        line += " disabled";
    if (node.type == menu_node::kind::check)
        line += node.checked ? " checked" : " unchecked";
    out.push_back(line);
    // Each level of nesting adds two spaces, so submenus' entries appear indented under their
    // submenu line.
    for (const auto& child : node.children)
        describe(child, indent + "  ", out);
}

class Menu : public ShellApp {
protected:
    // Whether the update checks of the menu reach the stand-in. The update base is fixed by its
    // first reader, so in a process that read it before this test (a run of the whole suite in
    // one process) they cannot.
    bool checks_reach_stand_in() { return updates::base() == server.url(""); }

    // Flushes first so that menu changes still pending reach the platform before the mark is read;
    // an item the platform lacks reads as unchecked.
    bool checked(std::string_view id) {
        EXPECT_TRUE(h.platform().flush());
        const auto item = h.platform().menu_item(id);
        return item && item->checked;
    }

    // The channel stored in the preferences file.
    std::string stored_channel() {
        // An unreadable file yields "<unreadable>", so the comparison fails with a visible value
        // instead of an empty one.
        const auto text = desk::util::testing::read_file(updates::store().file());
        const auto prefs = updates::parse_prefs(text);
        return prefs ? prefs->channel : "<unreadable>";
    }

    // Chooses `id` as the user would, through the platform.
    void deliver(std::string_view id) { ASSERT_TRUE(h.platform().deliver_menu_item(id)); }

    // The channel of each update check so far, once there are `count` and the last has ended (a
    // check chosen while another runs is refused).
    std::vector<std::string> checked_channels(std::size_t count) {
        // Polls every 10 ms, up to 6000 times (about a minute), until at least `count` requests
        // exist and no check is running. It returns what it has even on timeout, so a test fails
        // on the comparison rather than hanging.
        for (int i = 0; i < 6000 && (service.feed_requests().size() < count ||
                                     app_update::checking(*app));
             ++i)
            std::this_thread::sleep_for(10ms);
        std::vector<std::string> channels;
        for (const auto& request : service.feed_requests())
            channels.push_back(request.channel);
        return channels;
    }

    scoped_env updates_base{"QUORIN_UPDATES", server.url("")};
    scoped_env channel_override{"QUORIN_CHANNEL", std::nullopt};
};

// The bar as the platform shows it: a Linux desktop has no Services menu and no Hide items, and
// one separator stands where they were.
TEST_F(Menu, BarHoldsFiveSubmenusOfStandardAndOwnItems) {
    // Starts with the fixture's default options, which include the menu and the main window.
    start({});
    const auto bar = h.platform().menu();
    ASSERT_TRUE(bar);
    std::vector<std::string> lines;
    for (const auto& submenu : bar->children)
        describe(submenu, "", lines);
    // Against the built menu further down: "Services", the Hide items and two separators are
    // missing here, leaving the single separator before quit.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "submenu \"Quorin Kestrow\"",
                         "  about \"About Quorin Kestrow\" panel \"Quorin Kestrow\"",
                         "  item check-updates \"Check for Updates\u2026\"",
                         "  item restart-update \"Restart to Update\" disabled",
                         "  check beta-updates \"Get Beta Updates\" unchecked",
                         "  separator",
                         "  item settings \"Settings\u2026\" CmdOrCtrl+,",
                         "  check launch-at-login \"Open at Login\" unchecked",
                         "  separator",
                         "  quit \"Quit Quorin Kestrow\"",
                         "submenu \"Edit\"",
                         "  undo",
                         "  redo",
                         "  separator",
                         "  cut",
                         "  copy",
                         "  paste",
                         "  item paste-plain \"Paste and Match Style\" Alt+Shift+CmdOrCtrl+V",
                         "  select_all",
                         "submenu \"View\"",
                         "  item reload \"Reload\" CmdOrCtrl+R",
                         "  separator",
                         "  item zoom-reset \"Actual Size\" CmdOrCtrl+0",
                         "  item zoom-in \"Zoom In\" CmdOrCtrl+=",
                         "  item zoom-out \"Zoom Out\" CmdOrCtrl+-",
                         "  separator",
                         "  fullscreen",
                         "submenu \"Window\"",
                         "  minimize",
                         "  maximize \"Zoom\"",
                         "  separator",
                         "  close_window",
                         "submenu \"Help\"",
                         "  item help \"Quorin Kestrow Help\"",
                     }));

    // The menu the shell built holds them all, for a platform that has them.
    std::vector<std::string> built_tail;
    // Skips the seven entries from About through Open at Login. std::get throws if any later entry
    // is not a predefined item, so this also checks that the tail is made only of predefined
    // items.
    const auto first = app->menu()->submenus().at(0).entries();
    for (auto entry = first.begin() + 7; entry != first.end(); ++entry) {
        const auto& item = std::get<desk::predefined_menu_item>(*entry);
        built_tail.push_back(predefined_name(item.kind()) +
                             (item.text().empty() ? "" : " \"" + item.text() + "\""));
    }
    EXPECT_EQ(built_tail,
              (std::vector<std::string>{"separator", "services", "separator",
                                        "hide \"Hide Quorin Kestrow\"", "hide_others", "show_all",
                                        "separator", "quit \"Quit Quorin Kestrow\""}));

    // The registered state shares the bar's entries.
    auto& state = app->state<MenuState>();
    // The zoom state holds an index into the levels. The zoom sequences below show nine levels
    // from 0.67 to 1.75, so index 4 is 1.0.
    EXPECT_EQ(*state.zoom.acquire(), 4u);
    // Enabling through the shared state must reach the platform's copy of the item once flushed.
    ASSERT_TRUE(state.restart.set_enabled(true));
    ASSERT_TRUE(h.platform().flush());
    EXPECT_TRUE(h.platform().menu_item("restart-update")->enabled);
    EXPECT_EQ(h.platform().window("main")->webview.zoom, 1.0) << "nothing applied before a choice";
}

// A custom menu callback passes one extra item to menu::build. It must land right after Open at
// Login and before the separator, and since the shell does not handle it, choose reports it as not
// taken.
TEST_F(Menu, ExtraItemsFollowOpenAtLoginAndAreNotTheShells) {
    desk::builder b;
    b.plugin(std::make_unique<desk::notification_plugin>(notes))
        .menu([](desk::app& a) -> desk::result<desk::menu> {
            auto extra = desk::menu_item::create("extra", "Extra");
            if (!extra)
                return std::unexpected(extra.error());
            return menu::build(a, {*extra});
        })
        .on_menu_event([this](desk::app& a, const desk::menu_event& e) {
            (void)menu::on_event(a, e, focus_main());
        })
        .setup(desk_test::open_main());
    auto started = h.start(std::move(b), desk_test::make_context());
    ASSERT_TRUE(started) << started.error().message;
    app = *started;
    const auto bar = h.platform().menu();
    ASSERT_TRUE(bar);
    const auto& first = bar->children.at(0).children;
    ASSERT_GT(first.size(), 8u);
    EXPECT_EQ(first[6].id, "launch-at-login");
    EXPECT_EQ(first[7].id, "extra");
    EXPECT_EQ(first[8].predefined, desk::predefined_item::separator);
    // An id is taken only when it matches byte for byte; "Help" is not "help".
    EXPECT_FALSE(choose("extra"));
    EXPECT_FALSE(choose("Help")) << "identifiers compare byte for byte";
}

// Each step moves one level and clamps at the ends. From 1.0, five zoom-outs give 0.9, 0.8, 0.75,
// 0.67, 0.67, and one zoom-in then returns to 0.75.
TEST_F(Menu, ZoomStepsThroughTheLevelsAndStopsAtEitherEnd) {
    struct sequence {
        std::vector<std::string> ids;
        std::vector<double> factors; // after each choice
    };
    const sequence cases[] = {
        {{"zoom-out", "zoom-out", "zoom-out", "zoom-out", "zoom-out", "zoom-in"},
         {0.9, 0.8, 0.75, 0.67, 0.67, 0.75}},
        {{"zoom-in", "zoom-in", "zoom-in", "zoom-in", "zoom-in", "zoom-out"},
         {1.1, 1.25, 1.5, 1.75, 1.75, 1.5}},
        {{"zoom-in", "zoom-in", "zoom-reset", "zoom-reset", "zoom-out", "zoom-reset"},
         {1.1, 1.25, 1.0, 1.0, 0.9, 1.0}},
    };
    start({});
    for (const auto& c : cases) {
        // Resetting before each sequence makes every case start from 1.0 (index 4), whatever the
        // previous case left.
        deliver("zoom-reset");
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            SCOPED_TRACE(c.ids[0] + " sequence, choice " + std::to_string(i + 1));
            deliver(c.ids[i]);
            EXPECT_EQ(h.platform().window("main")->webview.zoom, c.factors[i]);
        }
    }
}

// Leaving the zoom lock while an exception unwinds poisons it, as the test's name says.
// Afterwards, zoom-in and zoom-reset both leave the factor at 1.1, while reload, which does not
// use that lock, still runs its script.
TEST_F(Menu, APoisonedZoomLockStopsTheZoomItemsOnly) {
    start({});
    deliver("zoom-in");
    try {
        auto guard = app->state<MenuState>().zoom.acquire();
        throw std::runtime_error("a task failed");
    } catch (const std::runtime_error&) {
    }
    deliver("zoom-in");
    deliver("zoom-reset");
    EXPECT_EQ(h.platform().window("main")->webview.zoom, 1.1);
    deliver("reload");
    EXPECT_EQ(h.platform().window("main")->webview.scripts,
              (std::vector<std::string>{"location.reload()"}));
}

// The stored channel and the check mark of the beta item after one choice.
struct choice {
    std::string stored;
    bool checked;
};

// One toggle scenario: an optional override variable, the channel stored before start, the mark
// when the menu is built, the result of each choice, and the channel each quiet check used.
struct toggle_case {
    const char* what;
    std::optional<std::string> override_channel;
    std::string stored_before;
    bool checked_when_built;
    std::vector<choice> choices;
    std::vector<std::string> checked_channels; // of the quiet check after each choice
};

// Test names carry the case's name only.
void PrintTo(const toggle_case& c, std::ostream* out) {
    *out << c.what;
}

class BetaUpdates : public Menu, public ::testing::WithParamInterface<toggle_case> {};

TEST_P(BetaUpdates, SwitchesTheStoredChannelAndChecksQuietly) {
    if (!checks_reach_stand_in())
        GTEST_SKIP() << "the update base was fixed earlier in this process";
    const auto& c = GetParam();
    scoped_env override_variable("QUORIN_CHANNEL", c.override_channel);
    // Stored before start so the menu is built from it; with an override, the mark follows the
    // override, not the stored channel.
    updates::set_channel(c.stored_before);
    start({});
    EXPECT_EQ(checked("beta-updates"), c.checked_when_built);
    for (std::size_t i = 0; i < c.choices.size(); ++i) {
        SCOPED_TRACE("choice " + std::to_string(i + 1));
        deliver("beta-updates");
        EXPECT_EQ(stored_channel(), c.choices[i].stored);
        EXPECT_EQ(checked("beta-updates"), c.choices[i].checked);
        // Waits for this choice's check, so each choice gets exactly one new feed request. A
        // stored "internal" channel stays as it is, and with an override set the checks use the
        // override's channel.
        EXPECT_EQ(checked_channels(i + 1).size(), i + 1);
    }
    EXPECT_EQ(checked_channels(c.choices.size()), c.checked_channels);
    EXPECT_TRUE(notes->shown().empty()) << "the checks are quiet";
}

// The last argument names each instantiated test after the case's `what` field.
INSTANTIATE_TEST_SUITE_P(
    Channels, BetaUpdates,
    ::testing::Values(
        toggle_case{"StoredStable",
                    std::nullopt,
                    "stable",
                    false,
                    {{"beta", true}, {"stable", false}},
                    {"beta", "stable"}},
        toggle_case{
            "StoredInternal", std::nullopt, "internal", true, {{"internal", true}}, {"internal"}},
        toggle_case{"OverrideBetaStoredBeta",
                    "beta",
                    "beta",
                    true,
                    {{"stable", true}, {"stable", true}},
                    {"beta", "beta"}},
        toggle_case{
            "OverrideStableStoredBeta", "stable", "beta", false, {{"beta", false}}, {"stable"}}),
    [](const auto& info) { return std::string(info.param.what); });

// On this desktop the plug-in works through an autostart entry under the home's .config folder.
// The item's mark follows the plug-in's answer, not the click.
TEST_F(Menu, OpenAtLoginTogglesTheEntryAndShowsWhatThePlugInSays) {
    start({});
    const auto entry = home.path() / ".config/autostart/org.example.test.desktop";
    deliver("launch-at-login");
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_TRUE(checked("launch-at-login"));
    deliver("launch-at-login");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(checked("launch-at-login"));

    // A folder in the entry's place: the plug-in cannot answer, so the item stays unchecked,
    // although choosing it flips the mark before the shell hears of it.
    std::filesystem::create_directories(entry);
    deliver("launch-at-login");
    EXPECT_FALSE(checked("launch-at-login"));
    EXPECT_TRUE(std::filesystem::is_directory(entry));

    // login_changed sets the mark directly, without consulting the plug-in.
    menu::login_changed(*app, true);
    EXPECT_TRUE(checked("launch-at-login"));
}

// With no menu, no MenuState is registered, and login_changed must leave it that way instead of
// creating one.
TEST_F(Menu, LoginChangedWithoutAMenuDoesNothing) {
    start({.menu = false});
    menu::login_changed(*app, true);
    EXPECT_FALSE(app->try_state<MenuState>());
}

// Help opens the help address, paste-plain sends the editing command to the main window, and
// settings brings the window forward once before asking the page for "/settings". restart-update
// ends the loop with code 0 and one restart.
TEST_F(Menu, OtherItemsReachTheirTargets) {
    start({});
    deliver("help");
    EXPECT_EQ(h.platform().opened_urls(), (std::vector<std::string>{"https://quorin.app/help/"}));
    deliver("paste-plain");
    EXPECT_EQ(h.platform().window("main")->webview.editing_commands,
              (std::vector{desk::editing_command::paste_as_plain_text}));
    // Each request to the page, with how often the window had been brought forward by then.
    std::vector<std::pair<nlohmann::json, int>> opened;
    // The focus count is read when each event arrives, which is what shows the window came forward
    // before the request.
    app->listen("quorin://open",
                [&](const desk::event& e) { opened.emplace_back(e.payload, focused.load()); });
    deliver("settings");
    EXPECT_EQ(opened, (std::vector{std::pair{nlohmann::json{{"path", "/settings"}}, 1}}));

    EXPECT_TRUE(choose("restart-update"));
    EXPECT_EQ(h.wait(), 0);
    EXPECT_EQ(h.platform().restarts(), 1);
}

// A check from the menu is loud: even when no update exists, the user gets a notification. With no
// override, it uses the stored "stable" channel.
TEST_F(Menu, CheckForUpdatesIsALoudCheck) {
    if (!checks_reach_stand_in())
        GTEST_SKIP() << "the update base was fixed earlier in this process";
    start({});
    deliver("check-updates");
    EXPECT_EQ(notes->wait_for(1),
              (std::vector<std::string>{"You have the latest Quorin Kestrow."}));
    ASSERT_EQ(service.feed_requests().size(), 1u);
    EXPECT_EQ(service.feed_requests()[0].channel, "stable");
}

// Giving window "other" a visible, focused state moves the focus away from main, so the command
// must follow the focus.
TEST_F(Menu, PastePlainGoesToTheFocusedWindow) {
    start({});
    ASSERT_TRUE(desk::window_builder("other", "index.html").build(*app));
    desk::backend::window_state has_focus;
    has_focus.visible = true;
    has_focus.focused = true;
    ASSERT_TRUE(h.platform().deliver_state("other", has_focus));
    deliver("paste-plain");
    EXPECT_TRUE(h.platform().window("main")->webview.editing_commands.empty());
    EXPECT_EQ(h.platform().window("other")->webview.editing_commands,
              (std::vector{desk::editing_command::paste_as_plain_text}));
}

// With no main window, every id, the shell's own ones and "extra", is reported as taken. Yet no
// address is opened, nothing restarts, the channel, zoom index and login entry keep their values,
// no check or notification happens, and the window is never brought forward.
TEST_F(Menu, WithoutTheMainWindowEveryEventIsTakenAndNothingHappens) {
    start({.main_window = false});
    updates::set_channel("stable");
    for (const char* id :
         {"help", "reload", "zoom-in", "zoom-out", "zoom-reset", "settings", "paste-plain",
          "beta-updates", "check-updates", "restart-update", "launch-at-login", "extra"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(choose(id));
    }
    EXPECT_TRUE(h.platform().opened_urls().empty());
    EXPECT_EQ(h.platform().restarts(), 0);
    EXPECT_EQ(stored_channel(), "stable");
    EXPECT_EQ(*app->state<MenuState>().zoom.acquire(), 4u);
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config/autostart"));
    // The loop must still be running, so stopping it succeeds; none of the choices ended it.
    EXPECT_TRUE(h.stop()) << "the loop still runs";
    EXPECT_TRUE(service.feed_requests().empty());
    EXPECT_TRUE(notes->shown().empty());
    EXPECT_EQ(focused, 0);
}

} // namespace
