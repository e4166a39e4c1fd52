// Downloads of window "main": the name and folder each one is saved under, and the file shown in
// the file manager once it has arrived.

#include "main_window_fixture.hpp"
#include "tests/desk/plugins/test_support.hpp"
#include "tests/shell/bundle_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using desk::plugins::testing::temp_dir;
using quorin_shell::testing::scoped_env;

TEST(DownloadName, SeparatorsBecomeDashesAndEmptyNamesBecomeDownload) {
    const std::pair<std::string, std::string> rows[] = {
        {"report.pdf", "report.pdf"},
        {"a:b\\c", "a-b-c"},
        {"a/b", "a-b"},
        {"", "download"},
        {"   ", "download"},
        {"\t\u00a0\u3000 ", "download"},
        {" notes.txt ", " notes.txt "},
        {"\u200b", "\u200b"}, // a zero-width space is no white space
        {".env", ".env"},
        {"...", "..."},
        // A name is a file in the folder, never the folder or its parent.
        {".", "download"},
        {"..", "download"},
    };
    for (const auto& [source, expected] : rows)
        EXPECT_EQ(quorin_shell::download_name(source), expected) << source;
}

TEST(DownloadName, TheSourceIsTheProposedFileElseTheUrlsLastSegment) {
    struct row {
        std::string url;
        fs::path proposed;
        std::string expected;
    };
    const row rows[] = {
        {"https://example.com/files/x.bin", "/home/u/Downloads/report.pdf", "report.pdf"},
        {"https://example.com/files/x.bin", "report.pdf", "report.pdf"},
        {"https://example.com/files/x.bin", "/home/u/name/", "name"},
        {"https://example.com/files/x.bin", "/home/u/name/.", "name"},
        // Non-UTF-8 bytes of a file name become U+FFFD.
        {"https://example.com/files/x.bin", "/dl/caf\xe9.pdf", "caf\uFFFD.pdf"},
        // A path with no file name of its own leaves the name to the URL, escapes and all.
        {"https://example.com/files/my%20file.pdf", "", "my%20file.pdf"},
        {"https://example.com/files/x.bin", "/", "x.bin"},
        {"https://example.com/files/x.bin", "/home/u/..", "x.bin"},
        {"https://example.com/files/", "", ""},
        {"https://example.com/a/%2e%2e", "", ""}, // the parser resolves the dots
        {"https://example.com", "", ""},
        {"data:text/plain,hello", "", ""},
        {"blob:desk://localhost/5f0c2d7e", "", ""},
        {"not a url", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url + " " + r.proposed.string());
        EXPECT_EQ(quorin_shell::download_source(r.url, r.proposed), r.expected);
    }
}

class DownloadFolder : public ::testing::Test {
protected:
    void touch(const std::string& name) const { std::ofstream(folder / name) << "taken"; }

    // The name chosen, or the error's text.
    [[nodiscard]] std::string free_name(std::string_view name,
                                        const std::set<fs::path>& reserved = {}) const {
        auto chosen =
            quorin_shell::free_destination(folder.path(), name, [&](const fs::path& candidate) {
                return reserved.contains(quorin_shell::reservation_key(candidate));
            });
        if (!chosen)
            return chosen.error().message;
        return chosen->lexically_relative(folder.path()).string();
    }

    temp_dir folder;
};

TEST_F(DownloadFolder, ATakenNameGetsTheFirstFreeNumber) {
    for (auto name : {"report.pdf", "report (2).pdf", "archive.tar.gz", ".env", "notes", "download",
                      "trailing."})
        touch(name);
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"fresh.pdf", "fresh.pdf"},
        {"report.pdf", "report (3).pdf"},
        {"archive.tar.gz", "archive.tar (2).gz"},
        {".env", ".env (2)"},
        {"notes", "notes (2)"},
        {"download", "download (2)"},
        {"trailing.", "trailing (2)."},
    };
    for (const auto& [name, expected] : rows)
        EXPECT_EQ(free_name(name), expected) << name;
}

TEST_F(DownloadFolder, AnythingThatAnswersTheStatusQueryIsTaken) {
    fs::create_directory(folder / "folder");
    fs::create_symlink(folder / "missing", folder / "dangling");
    fs::create_symlink(folder / "folder", folder / "linked");
    EXPECT_EQ(free_name("folder"), "folder (2)");
    EXPECT_EQ(free_name("linked"), "linked (2)");
    // The engine would not write through it, and its target may appear at any time.
    EXPECT_EQ(free_name("dangling"), "dangling (2)") << "a dangling link is in the way too";
}

TEST_F(DownloadFolder, ReservedNamesAreSkippedLikeTakenOnes) {
    touch("same.txt");
    const std::set<fs::path> reserved{folder / "same (2).txt", folder / "same (3).txt",
                                      folder / "other.txt"};
    EXPECT_EQ(free_name("same.txt", reserved), "same (4).txt");
    EXPECT_EQ(free_name("other.txt", reserved), "other (2).txt");
    EXPECT_EQ(free_name("fresh.txt", reserved), "fresh.txt");
}

TEST_F(DownloadFolder, WhenEveryNumberIsTakenNoNameIsGiven) {
    touch("full.txt");
    for (int n = 2; n <= 999; ++n)
        touch("full (" + std::to_string(n) + ").txt");
    EXPECT_EQ(free_name("full.txt"),
              "full.txt and full (2).txt to full (999).txt are all taken in " +
                  folder.path().string());
    fs::remove(folder / "full (999).txt");
    EXPECT_EQ(free_name("full.txt"), "full (999).txt");
}

TEST_F(DownloadFolder, EveryNameFitsAFileNameAndIsCutBetweenCharacters) {
    const auto sized = [](char letter, std::size_t bytes) {
        return std::string(bytes - 4, letter) + ".bin";
    };
    std::string accented; // "é", two bytes each
    for (int n = 0; n < 148; ++n)
        accented += "\u00e9";
    const std::string huge_extension = "a." + std::string(298, 'x');
    touch(sized('t', 255));
    touch(sized('s', 251));
    touch(accented.substr(0, 250) + ".bin");
    touch(huge_extension.substr(0, 255));
    const std::pair<std::string, std::string> rows[] = {
        {sized('a', 200), sized('a', 200)},
        {sized('b', 239), sized('b', 239)},
        {sized('c', 240), sized('c', 240)},
        {sized('d', 250), sized('d', 250)},
        {sized('e', 254), sized('e', 254)},
        {sized('f', 255), sized('f', 255)},
        // Too long: the stem is shortened and the extension kept.
        {sized('z', 300), sized('z', 255)},
        {std::string(300, 'n'), std::string(255, 'n')},
        // The cut never splits a character: 251 and then 247 bytes of stem would end inside an
        // "é".
        {accented + ".bin", accented.substr(0, 246) + " (2).bin"},
        // Numbered forms of a long name fit too, at every width of the number.
        {sized('t', 255), std::string(247, 't') + " (2).bin"},
        {sized('s', 251), sized('s', 251).substr(0, 247) + " (2).bin"},
        // An extension that leaves no room is cut with the rest.
        {huge_extension, huge_extension.substr(0, 251) + " (2)"},
    };
    for (const auto& [name, expected] : rows) {
        SCOPED_TRACE(name.size());
        EXPECT_EQ(free_name(name), expected);
        EXPECT_LE(free_name(name).size(), 255u);
    }
    // A number of two digits takes a byte more from the stem.
    for (int n = 2; n <= 10; ++n)
        touch(free_name(sized('t', 255)));
    EXPECT_EQ(free_name(sized('t', 255)), std::string(246, 't') + " (11).bin");
}

// Downloads through window "main"'s hook, saved in a folder of the test's.
class Downloads : public quorin_shell_test::MainWindow {
protected:
    void SetUp() override {
        platform().set_downloads_dir(folder.path());
        MainWindow::SetUp();
    }

    // The destination the shell chose; none when the download was refused.
    std::optional<fs::path> request(const std::string& url, fs::path proposed = {}) {
        auto decision = platform().deliver_download_requested("main", url, std::move(proposed));
        EXPECT_TRUE(decision);
        if (!decision || !decision->allow)
            return std::nullopt;
        partials[decision->destination] = decision->partial;
        return decision->destination;
    }

    void touch(const std::string& name) const { std::ofstream(folder / name) << "taken"; }

    // The download to `path` ended: the engine reports the file it wrote, the partial one.
    void finish(const std::string& url, std::optional<fs::path> path, bool success) {
        if (path && partials.contains(*path))
            path = partials[*path];
        EXPECT_TRUE(platform().deliver_download_finished("main", url, std::move(path), success));
    }

    std::map<std::string, fs::path, std::less<>> targets() {
        return *app->state<quorin_shell::Downloads>().targets->acquire();
    }

    void poison_targets() {
        try {
            auto held = app->state<quorin_shell::Downloads>().targets->acquire();
            throw std::runtime_error("a task fails while it holds the lock");
        } catch (const std::runtime_error&) {
        }
    }

    temp_dir folder;
    // The partial file of each destination requested.
    std::map<fs::path, fs::path> partials;
};

TEST_F(Downloads, EachIsSavedUnderAFreeNameAndShownOnceItArrives) {
    std::ofstream(folder / "report.pdf") << "older";
    const std::string url = "https://example.com/get?id=7";
    EXPECT_EQ(request(url, "/proposed/by/engine/report.pdf"), folder / "report (2).pdf");
    EXPECT_EQ(targets(),
              (std::map<std::string, fs::path, std::less<>>{{url, folder / "report (2).pdf"}}));

    // Without a path of its own the finished event takes the remembered one out.
    finish(url, std::nullopt, true);
    EXPECT_EQ(platform().revealed_paths(), std::vector<fs::path>{folder / "report (2).pdf"});
    EXPECT_TRUE(targets().empty());

    // With one, that path is shown and the remembered destinations stay as they are.
    EXPECT_EQ(request("https://example.com/a/b/", ""), folder / "download");
    finish("https://example.com/a/b/", folder / "elsewhere.bin", true);
    EXPECT_EQ(platform().revealed_paths().back(), folder / "elsewhere.bin");
    EXPECT_EQ(targets().size(), 1u);
}

TEST_F(Downloads, EachIsUnderANameThatSaysItIsPartialUntilItHasArrivedWhole) {
    // What a killed run left stays as it was; the new download takes the next partial name.
    std::ofstream(folder / "report.pdf.part") << "left by a killed run";
    EXPECT_EQ(request("https://example.com/whole", "report.pdf"), folder / "report.pdf");
    EXPECT_EQ(request("https://example.com/cut", "cut.bin"), folder / "cut.bin");
    EXPECT_EQ(partials[folder / "report.pdf"], folder / "report.pdf (2).part");
    EXPECT_EQ(partials[folder / "cut.bin"], folder / "cut.bin.part");
    std::ofstream(folder / "report.pdf (2).part") << "%PDF whole";
    std::ofstream(folder / "cut.bin.part") << "a part";
    EXPECT_FALSE(fs::exists(folder / "report.pdf"));

    finish("https://example.com/whole", folder / "report.pdf", true);
    finish("https://example.com/cut", folder / "cut.bin", false);
    const auto content = [&](const std::string& name) {
        std::ifstream in(folder / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(content("report.pdf"), "%PDF whole");
    EXPECT_EQ(content("report.pdf.part"), "left by a killed run");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
    EXPECT_EQ(platform().revealed_paths(), std::vector<fs::path>{folder / "report.pdf"});
}

TEST_F(Downloads, AFailedDownloadIsForgottenAndNotShown) {
    const std::string url = "https://example.com/big.iso";
    EXPECT_EQ(request(url), folder / "big.iso");
    finish(url, std::nullopt, false);
    EXPECT_TRUE(targets().empty());
    finish(url, folder / "big.iso", false);
    // An unknown download that succeeds has nothing to show.
    finish("https://example.com/never-requested", std::nullopt, true);
    EXPECT_TRUE(platform().revealed_paths().empty());
}

TEST_F(Downloads, ALaterRequestForTheSameUrlReplacesTheEarlierDestination) {
    const std::string url = "https://example.com/same.txt";
    EXPECT_EQ(request(url, "first.txt"), folder / "first.txt");
    EXPECT_EQ(request(url, "second.txt"), folder / "second.txt");
    finish(url, std::nullopt, true);
    EXPECT_EQ(platform().revealed_paths(), std::vector<fs::path>{folder / "second.txt"});
}

TEST_F(Downloads, APoisonedLockRemembersAndShowsNothingButTheDownloadGoesOn) {
    const std::string url = "https://example.com/notes.txt";
    poison_targets();
    EXPECT_EQ(request(url), folder / "notes.txt");
    finish(url, std::nullopt, true);
    EXPECT_TRUE(platform().revealed_paths().empty());
    // The event's own path needs no lock.
    finish(url, folder / "notes.txt", true);
    EXPECT_EQ(platform().revealed_paths(), std::vector<fs::path>{folder / "notes.txt"});
}

TEST_F(Downloads, ThreeStartedTogetherGetThreeNamesAndANameIsFreeAgainWhenItsDownloadEnds) {
    const std::string url = "https://example.com/files/same.txt";
    EXPECT_EQ(request(url, "same.txt"), folder / "same.txt");
    EXPECT_EQ(request(url, "same.txt"), folder / "same (2).txt");
    EXPECT_EQ(request(url, "same.txt"), folder / "same (3).txt");

    // The second arrives (the engine has written its file); the first fails and leaves none.
    finish(url, folder / "same (2).txt", true);
    finish(url, folder / "same.txt", false);
    EXPECT_EQ(request(url, "same.txt"), folder / "same.txt");
    EXPECT_EQ(request(url, "same.txt"), folder / "same (4).txt");
}

TEST_F(Downloads, ANameTakenWhileTheDownloadRunsGivesWayToTheNextFreeOne) {
    // Two downloads under one name; then another program saves a file under the first one's.
    EXPECT_EQ(request("https://example.com/a", "same.txt"), folder / "same.txt");
    EXPECT_EQ(request("https://example.com/b", "same.txt"), folder / "same (2).txt");
    std::ofstream(partials[folder / "same.txt"]) << "first";
    std::ofstream(partials[folder / "same (2).txt"]) << "second";
    touch("same.txt");

    // The first takes the next name that is neither there nor reserved, and is shown there.
    finish("https://example.com/a", folder / "same.txt", true);
    const auto content = [&](const std::string& name) {
        std::ifstream in(folder / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(content("same (3).txt"), "first");
    EXPECT_EQ(content("same.txt"), "taken");
    EXPECT_EQ(platform().revealed_paths(), std::vector<fs::path>{folder / "same (3).txt"});
    EXPECT_EQ(targets().at("https://example.com/a"), folder / "same (3).txt");
    finish("https://example.com/b", folder / "same (2).txt", true);
    EXPECT_EQ(content("same (2).txt"), "second");

    // Both reservations have ended.
    EXPECT_TRUE(app->state<quorin_shell::Downloads>().reserved->acquire()->empty());
}

TEST_F(Downloads, WithEveryNameTakenTheDownloadIsRefusedWithOneLine) {
    touch("full.txt");
    for (int n = 2; n <= 999; ++n)
        touch("full (" + std::to_string(n) + ").txt");
    ::testing::internal::CaptureStderr();
    const auto decision =
        platform().deliver_download_requested("main", "https://example.com/full.txt", "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quorin Kestrow: the download full.txt was not saved: full.txt and full (2).txt to "
              "full (999).txt are all taken in " +
                  folder.path().string() + "\n");
    ASSERT_TRUE(decision);
    EXPECT_FALSE(decision->allow);
    EXPECT_TRUE(targets().empty());
    std::ifstream kept(folder / "full.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "taken");
}

TEST_F(Downloads, AMissingDownloadsFolderIsCreatedPrivate) {
    const auto downloads = folder / "fresh-home" / "Downloads";
    platform().set_downloads_dir(downloads);
    EXPECT_EQ(request("https://example.com/x.txt"), downloads / "x.txt");
    for (const auto& created : {downloads.parent_path(), downloads}) {
        EXPECT_TRUE(fs::is_directory(created)) << created;
        EXPECT_EQ(fs::status(created).permissions(), fs::perms::owner_all) << created;
    }

    // A folder that cannot be made: the download is refused with one line.
    touch("blocker");
    platform().set_downloads_dir(folder / "blocker" / "Downloads");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(request("https://example.com/y.txt"), std::nullopt);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said.starts_with("Quorin Kestrow: the download y.txt was not saved: cannot "
                                 "create the folder " +
                                 (folder / "blocker").string()))
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// Runs the test in a folder of its own, as the relative Downloads folder is made there.
class DownloadsWithoutHome : public quorin_shell_test::MainWindow {
protected:
    void SetUp() override {
        ASSERT_EQ(::chdir(work.path().c_str()), 0);
        MainWindow::SetUp();
    }
    void TearDown() override {
        MainWindow::TearDown();
        ASSERT_EQ(::chdir(before.c_str()), 0);
    }

    scoped_env home{"HOME", std::nullopt};
    temp_dir work;
    fs::path before = fs::current_path();
};

TEST_F(DownloadsWithoutHome, GoToTheRelativeDownloadsFolder) {
    auto decision = platform().deliver_download_requested("main", "https://example.com/x.txt", "");
    ASSERT_TRUE(decision);
    EXPECT_TRUE(decision->allow);
    EXPECT_EQ(decision->destination, fs::path("Downloads/x.txt"));
    EXPECT_TRUE(fs::is_directory(work / "Downloads"));
    EXPECT_EQ(decision->partial, fs::path("Downloads/x.txt.part"));
    // The engine reports its file by the absolute path, which ends the same download.
    ASSERT_TRUE(platform().deliver_download_finished("main", "https://example.com/x.txt",
                                                     work / "Downloads" / "x.txt.part", false));
    EXPECT_FALSE(fs::exists(work / "Downloads" / "x.txt.part"));
    decision = platform().deliver_download_requested("main", "https://example.com/x.txt", "");
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->destination, fs::path("Downloads/x.txt"));
}

} // namespace
