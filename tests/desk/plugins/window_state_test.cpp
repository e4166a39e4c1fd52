/*
 * Tests for a store that keeps window state in a JSON file: loading and saving it, parsing with
 * per-member type and range checks, filtering members by flags, the restore plan that drops sizes
 * below a minimum and positions off every monitor, the save plan for maximised or full-screen
 * windows, and the default file path. The shared values full_state, mark, two_monitors and roomy
 * are reused across the tests, and `roomy` restores full_state unchanged.
 */
#include "desk/plugins/window_state.hpp"
#include "tests/desk/plugins/test_support.hpp"

#include <climits>
#include <fstream>
#include <gtest/gtest.h>

namespace desk::plugins {

// Lets GoogleTest print a window_state in failure messages; only members that are set appear, so
// an empty state prints as "{ }".
void PrintTo(const window_state& state, std::ostream* out) {
    // Handles the optional flags: each is printed, dereferenced, only when it holds a value.
    auto put = [&](const char* name, const auto& value) {
        if (value) {
            *out << name << "=" << *value << " ";
        }
    };
    *out << "{ ";
    if (state.size) {
        *out << "size=" << state.size->width << "x" << state.size->height << " ";
    }
    if (state.position) {
        *out << "position=" << state.position->x << "," << state.position->y << " ";
    }
    put("maximized", state.maximized);
    put("visible", state.visible);
    put("decorated", state.decorated);
    put("fullscreen", state.fullscreen);
    *out << "}";
}

} // namespace desk::plugins

namespace {

using namespace desk::plugins;
using desk::plugins::testing::fake_env;
using desk::plugins::testing::temp_dir;
using enum window_state_flags;

// Every member is set. The x of -1200 falls on the left monitor of two_monitors, and 1400 x 900 is
// above the 760 x 520 minimum, so restoring it under `roomy` changes nothing.
const window_state full_state{
    .size = window_size{1400, 900},
    .position = window_position{-1200, 40},
    .maximized = false,
    .visible = true,
    .decorated = false,
    .fullscreen = false,
};

const temporary_mark mark("app.test");

// A 1920 x 1080 primary monitor at the origin and a 1280 x 1024 monitor to its left, covering x
// from -1280 to 0.
const rectangle two_monitors[] = {{0, 0, 1920, 1080}, {-1280, 0, 1280, 1024}};
const restore_limits roomy{.minimum = {760, 520}, .initial = {1360, 860}, .monitors = two_monitors};

class WindowStateFile : public ::testing::Test {
protected:
    temp_dir dir;
    // The "app.test" folder does not exist yet, so the first save has to create it.
    std::filesystem::path file = dir / "app.test" / "window-state.json";
};

TEST_F(WindowStateFile, SavedStateComesBackInTheNextRun) {
    auto store = window_state_store::load(file, mark, all);
    // A store loaded from a file that does not exist yet restores nothing.
    EXPECT_EQ(store.restore("main", roomy), std::nullopt);
    store.record("main", full_state);
    store.record("other", {.size = window_size{800, 600}, .visible = false});
    ASSERT_TRUE(store.save());

    auto next = window_state_store::load(file, mark, all);
    EXPECT_EQ(next.restore("main", roomy), full_state);
    // "other" was recorded with only a size and visibility, so every other member comes back
    // unset.
    EXPECT_EQ(next.restore("other", roomy),
              (window_state{.size = window_size{800, 600}, .visible = false}));
    EXPECT_EQ(next.restore("absent", roomy), std::nullopt);
}

TEST_F(WindowStateFile, MissingOrCorruptFileGivesAnEmptyStore) {
    EXPECT_EQ(window_state_store::load(dir / "missing.json", mark, all).restore("main", roomy),
              std::nullopt);
    std::filesystem::create_directories(file.parent_path());
    // None of these is an object whose entries are objects. Each must still load, as an empty
    // store, rather than fail.
    for (std::string text : {"", "{", "[1, 2]", "null", "\"main\"", "{\"main\": 7}",
                             "{\"main\": {\"width\": 1}", "\xff\xfe{}", "{\"main\": [true]}"}) {
        SCOPED_TRACE(text);
        // Truncating makes each case see only its own text.
        std::ofstream(file, std::ios::trunc) << text;
        auto store = window_state_store::load(file, mark, all);
        EXPECT_EQ(store.restore("main", roomy), std::nullopt);
    }
    // A folder where the file belongs cannot be read either.
    std::filesystem::remove(file);
    // Creating a directory at the file's own path makes reading it fail.
    std::filesystem::create_directory(file);
    EXPECT_EQ(window_state_store::load(file, mark, all).restore("main", roomy), std::nullopt);
}

TEST_F(WindowStateFile, SaveFailureIsReportedWithThePath) {
    // Creating `file` itself as a folder makes the write fail, and the error message must contain
    // the path.
    std::filesystem::create_directories(file); // a folder in the way of the file
    auto store = window_state_store::load(file, mark, all);
    store.record("main", full_state);
    auto saved = store.save();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message.find(file.string()), std::string::npos);
}

// A window entry that is an object is kept, but each member with the wrong JSON type or out of
// range is dropped; unknown keys such as "extra" are ignored.
TEST(WindowStateParse, WrongTypedOrOutOfRangeMembersAreLeftOut) {
    auto windows = parse_window_states(R"({
        "typed": {"width": 800, "height": 600, "x": -5, "y": 7, "maximized": true,
                  "visible": false, "decorated": true, "fullscreen": false, "extra": 1},
        "strings": {"width": "800", "height": 600, "x": 1, "y": "2", "maximized": "true",
                    "visible": 1, "decorated": null, "fullscreen": [false]},
        "fractions": {"width": 800.5, "height": 600, "x": 1.0, "y": 2},
        "half": {"width": 800, "x": 3},
        "ranges": {"width": 0, "height": 600, "x": 2147483648, "y": 0, "visible": true},
        "negative": {"width": -800, "height": -600, "x": -2147483648, "y": -2147483648},
        "not an object": [1, 2]
    })");
    EXPECT_EQ(windows["typed"], (window_state{.size = window_size{800, 600},
                                              .position = window_position{-5, 7},
                                              .maximized = true,
                                              .visible = false,
                                              .decorated = true,
                                              .fullscreen = false}));
    // Strings, numbers standing for booleans, null and arrays are all rejected, yet the window
    // still gets an entry as an empty state.
    EXPECT_EQ(windows["strings"], window_state{});
    // Even the whole-valued 1.0 is rejected for x. Losing width drops the size, and losing x drops
    // the position.
    EXPECT_EQ(windows["fractions"], window_state{});
    // Sizes and positions are kept only as complete pairs: a width without a height or an x
    // without a y is dropped.
    EXPECT_EQ(windows["half"], window_state{});
    // A width of 0 is rejected. An x of 2147483648 is one past INT_MAX, so the position is dropped
    // while `visible` survives.
    EXPECT_EQ(windows["ranges"], window_state{.visible = true});
    // Negative sizes are rejected, but INT_MIN coordinates are valid positions.
    EXPECT_EQ(windows["negative"], (window_state{.position = window_position{INT_MIN, INT_MIN}}));
    // A non-object entry is dropped whole, unlike an object with bad members.
    EXPECT_FALSE(windows.contains("not an object"));
    // Serialising and parsing again gives back the same map.
    EXPECT_EQ(parse_window_states(serialize_window_states(windows)), windows);
}

TEST(WindowStateFlags, OnlyFlaggedMembersAreSavedAndRestored) {
    struct test_case {
        window_state_flags flags;
        window_state kept;
    };
    // Each flag covers its own members; `decorations` governs the `decorated` member.
    const test_case cases[] = {
        {all, full_state},
        {none, {}},
        {size, {.size = full_state.size}},
        {position | visible, {.position = full_state.position, .visible = true}},
        {maximized | decorations | fullscreen,
         {.maximized = false, .decorated = false, .fullscreen = false}},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.flags));
        // Every case reuses one file, and each save overwrites it.
        auto file = dir / "window-state.json";
        auto store = window_state_store::load(file, mark, c.flags);
        store.record("main", full_state);
        ASSERT_TRUE(store.save());
        // Saved: what a store that restores everything finds in the file.
        EXPECT_EQ(window_state_store::load(file, mark, all).restore("main", roomy), c.kept);
        // Restored: what the flags let through of a file that holds everything.
        auto everything = window_state_store::load(file, mark, all);
        // Rewriting the file with all members checks the filtering done on restore, apart from the
        // filtering done on save.
        everything.record("main", full_state);
        ASSERT_TRUE(everything.save());
        EXPECT_EQ(window_state_store::load(file, mark, c.flags).restore("main", roomy), c.kept);
    }
}

TEST(WindowStateRestore, SizeBelowTheMinimumAndPositionsOffEveryMonitorAreNotRestored) {
    struct test_case {
        const char* what;
        window_state saved;
        std::span<const rectangle> monitors;
        window_state planned;
    };
    const rectangle one_monitor[] = {{0, 0, 1920, 1080}};
    // Positions are judged as rectangles against the monitors. "Overlapping an edge" keeps a 1 x 1
    // area on screen at the initial 1360 x 860. "Touching an edge only" ends exactly at x 0 and is
    // dropped. A position -900 with width 800 ends at -100, off screen. A dropped 10 x 10 size
    // leaves -1000 judged at width 1360, ending at 360.
    const test_case cases[] = {
        {"fits",
         {.size = window_size{760, 520}, .position = window_position{0, 0}},
         one_monitor,
         {.size = window_size{760, 520}, .position = window_position{0, 0}}},
        {"too narrow", {.size = window_size{759, 900}}, one_monitor, {}},
        {"too low", {.size = window_size{1000, 519}}, one_monitor, {}},
        {"on the left monitor",
         {.position = window_position{-1370, 100}},
         two_monitors,
         {.position = window_position{-1370, 100}}},
        {"left monitor unplugged", {.position = window_position{-1370, 100}}, one_monitor, {}},
        {"overlapping an edge",
         {.position = window_position{-1359, -859}},
         one_monitor,
         {.position = window_position{-1359, -859}}},
        {"touching an edge only", {.position = window_position{-1360, 0}}, one_monitor, {}},
        {"below all", {.position = window_position{0, 1080}}, one_monitor, {}},
        {"judged at the restored size",
         {.size = window_size{800, 600}, .position = window_position{-900, 0}},
         one_monitor,
         {.size = window_size{800, 600}}},
        {"judged at the initial size when the size is dropped",
         {.size = window_size{10, 10}, .position = window_position{-1000, 0}},
         one_monitor,
         {.position = window_position{-1000, 0}}},
        {"far away", {.position = window_position{INT_MAX, INT_MAX}}, one_monitor, {}},
        {"far away backwards", {.position = window_position{INT_MIN, INT_MIN}}, one_monitor, {}},
        {"no monitor known", {.position = window_position{0, 0}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the monitors vary between cases.
        restore_limits limits{
            .minimum = {760, 520}, .initial = {1360, 860}, .monitors = c.monitors};
        EXPECT_EQ(plan_restore(c.saved, all, limits), c.planned);
    }
}

// When the current state is maximised or full screen, plan_save takes size and position from the
// earlier saved state. With no earlier state it leaves them out rather than storing the
// screen-sized geometry.
TEST(WindowStateSave, MaximisedOrFullScreenWindowKeepsItsEarlierNormalGeometry) {
    const window_state normal{.size = window_size{1000, 700},
                              .position = window_position{50, 60},
                              .maximized = false,
                              .fullscreen = false};
    const window_state screen_sized{.size = window_size{1920, 1080},
                                    .position = window_position{0, 0}};
    auto maximised = screen_sized;
    maximised.maximized = true;
    auto full = screen_sized;
    full.fullscreen = true;

    EXPECT_EQ(plan_save(std::nullopt, normal, all), normal);
    for (const auto& current : {maximised, full}) {
        auto kept = current;
        kept.size = normal.size;
        kept.position = normal.position;
        EXPECT_EQ(plan_save(normal, current, all), kept);
        kept.size.reset();
        kept.position.reset();
        EXPECT_EQ(plan_save(std::nullopt, current, all), kept);
    }

    temp_dir dir;
    auto store = window_state_store::load(dir / "window-state.json", mark, all);
    store.record("main", normal);
    // The second record sees the first as its earlier state, so the normal geometry survives next
    // to maximized.
    store.record("main", maximised);
    EXPECT_EQ(store.restore("main", roomy),
              (window_state{.size = normal.size, .position = normal.position, .maximized = true}));
}

TEST(WindowStatePath, LivesInTheProgramsConfigFolder) {
    // With only HOME set, the path falls back to HOME/.config.
    auto path = window_state_store::default_path("app.test", fake_env({{"HOME", "/home/u"}}));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "/home/u/.config/app.test/window-state.json");
    // An application name of ".." gives no path.
    EXPECT_FALSE(window_state_store::default_path("..", fake_env({{"HOME", "/home/u"}})));
}

} // namespace
