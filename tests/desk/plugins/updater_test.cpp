/*
 * Tests the updater against update_service, an HTTP server in this process that plays the feed, a
 * redirected download, a redirect loop and downloads that are too large, stalled or broken off.
 * Before each test the Updater fixture writes old_program into a private folder. settings() points
 * the updater at the service with every feed placeholder and plain http allowed, and make adds a
 * version test that offers any version but the running one. A test sets the feed's answer with
 * answer or offer, calls check and then download_and_install, and checks the program file, its
 * mode and the folder for leftovers. One test runs updater_helper processes so it can kill
 * installs part-way through.
 */
#include "desk/plugins/updater.hpp"
#include "desk/util/base64.hpp"
#include "tests/desk/net/loopback.hpp"
#include "tests/desk/plugins/processes.hpp"
#include "tests/desk/plugins/test_support.hpp"
#include "tests/desk/util/minisign_tool.hpp"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using desk::net::loopback::await;
using desk::net::loopback::http_server;
using desk::plugins::release;
using desk::plugins::update;
using desk::plugins::updater;
using desk::plugins::updater_builder;
using desk::plugins::updater_settings;
using desk::plugins::testing::temp_dir;
using desk::util::semver;
using desk::util::testing::minisign_tool;
using desk::util::testing::read_file;
using ::testing::HasSubstr;
namespace json = desk::util::json;
namespace fs = std::filesystem;

// Shell scripts, so the installed file is a runnable program; only the version text differs
// between them.
const std::string old_program = "#!/bin/sh\necho 'version 0.2.1'\n";
const std::string new_program = "#!/bin/sh\necho 'version 0.2.2'\n";

desk::net::url url(const std::string& text) {
    auto parsed = desk::net::url::parse(text);
    if (!parsed)
        throw std::runtime_error(parsed.error().message);
    return *parsed;
}

// What the feed answers next, and what it was asked.
struct feed_state {
    // Guards every other member, because the handlers run on the server's threads while the test
    // sets answers and reads what was asked.
    std::mutex mutex;
    // 204 until a test says otherwise, so by default check reports no update.
    int status = 204;
    std::string body;
    // The last feed request's path, query values and User-Agent, overwritten by each request.
    std::string path, channel, version_param, user_agent;
};

// A stand-in update service: the feed, the program file (behind a redirect) and a redirect loop.
class update_service {
public:
    update_service()
        : m_server([this](httplib::Server& s) {
            // Records what the feed was asked and replies with the status and body last set
            // through answer; an empty body sends no content.
            s.Get("/v1/app/.*", [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard guard(m_feed.mutex);
                m_feed.path = req.path;
                m_feed.channel = req.get_param_value("channel");
                m_feed.version_param = req.get_param_value("v");
                m_feed.user_agent = req.get_header_value("User-Agent");
                res.status = m_feed.status;
                if (!m_feed.body.empty())
                    res.set_content(m_feed.body, "application/json");
            });
            // The default download path of offer, so every ordinary download must follow one
            // redirect to reach the program.
            s.Get("/download", [](const httplib::Request&, httplib::Response& res) {
                res.set_redirect("/files/program");
            });
            s.Get("/files/program", [](const httplib::Request&, httplib::Response& res) {
                res.set_content(new_program, "application/octet-stream");
            });
            // Redirects to itself forever, to reach the updater's redirect limit.
            s.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
                res.set_redirect("/loop");
            });
            // Announces more than the updater takes; what it sends is never read.
            s.Get("/files/too-large", [](const httplib::Request&, httplib::Response& res) {
                // Announces 600 MiB (600 << 20 bytes) and keeps writing 64 KiB parts for as long
                // as the write succeeds.
                res.set_content_provider(std::size_t{600} << 20, "application/octet-stream",
                                         [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                             static const std::string part(64 * 1024, 'p');
                                             return sink.write(part.data(), part.size());
                                         });
            });
            // Sends the first half of the program file, then nothing more until the test ends.
            s.Get("/files/stalled", [this](const httplib::Request&, httplib::Response& res) {
                res.set_content_provider(
                    new_program.size(), "application/octet-stream",
                    [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        // The first call writes half the file; any later call spins until
                        // m_released is set and then ends the body by returning false.
                        if (offset == 0)
                            return sink.write(new_program.data(), new_program.size() / 2);
                        while (!m_released)
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        return false;
                    });
            });
            // Breaks off after a part of the announced body.
            s.Get("/files/broken", [](const httplib::Request&, httplib::Response& res) {
                res.set_content_provider(
                    100'000, "application/octet-stream",
                    [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        static const std::string part(10'000, 'b');
                        // Writes 10,000 of the 100,000 announced bytes on the first call, then
                        // returns false, so the body ends short.
                        return offset == 0 && sink.write(part.data(), part.size());
                    });
            });
        }) {}
    ~update_service() { m_released = true; }

    [[nodiscard]] std::string url(std::string_view path) const { return m_server.url(path); }

    // The answer stays until it is changed, so every later feed request gets the same one.
    void answer(int status, std::string body = {}) {
        std::lock_guard guard(m_feed.mutex);
        m_feed.status = status;
        m_feed.body = std::move(body);
    }

    // A release description of `version` that points at the program file.
    void offer(const std::string& version, const std::string& signature_base64,
               std::string_view path = "/download") {
        // required is not one of the members the updater reads; VersionTestDecidesWhatIsOffered
        // finds it in raw_json.
        json::ordered description{{"version", version},
                                  {"url", url(path)},
                                  {"signature", signature_base64},
                                  {"notes", "fixes"},
                                  {"pub_date", "2026-01-01T00:00:00Z"},
                                  {"required", true}};
        answer(200, json::dump(description));
    }

    feed_state& feed() { return m_feed; }

private:
    feed_state m_feed;
    std::atomic<bool> m_released = false; // ends the stalled downloads, before the server goes
    // Declared last, so it is destroyed first, after the destructor body has set m_released and
    // while m_feed still exists for its handlers.
    http_server<> m_server;
};

class Updater : public ::testing::Test {
protected:
    // Runs before each test: the program starts with the old content and mode 0700 (owner_all),
    // which the install test expects to end up as 0755.
    void SetUp() override {
        std::ofstream(program, std::ios::binary) << old_program;
        fs::permissions(program, fs::perms::owner_all);
    }

    updater_settings settings() {
        // The path and the query use every placeholder; FillsTheFeedAddressAndReportsNoUpdate
        // checks the filled-in values.
        return {.endpoints = {url(service.url("/v1/app/{{target}}/{{arch}}/{{current_version}}"
                                              "?channel=stable&v={{current_version}}"))},
                .pubkey =
                    read_file(std::string(KESTROW_SOURCE_DIR) + "/tests/keys/updater.pub.b64"),
                .current_version = *semver::parse("0.2.1"),
                .program = program,
                .mark = desk::plugins::temporary_mark("app.test"),
                .target = "linux",
                .arch = "x86_64",
                .allow_insecure_transport = true};
    }

    // The version test the application uses: offer any release that is not the running one.
    updater make(updater_settings s) {
        updater_builder builder(std::move(s));
        // Because it tests with != and not with an ordering, 0.2.1+2, 0.2.1-beta.1 and 0.2.0 are
        // all offered, while only 0.2.1 itself is not.
        builder.version_test([](const semver& current, const release& offered) {
            return offered.version != current;
        });
        auto built = builder.build();
        if (!built)
            throw std::runtime_error(built.error().message);
        return std::move(*built);
    }

    // Signs with the test secret key and base64-encodes the result, the form the feed's signature
    // member carries.
    std::string signature_of(const std::string& data) {
        return desk::util::base64_encode(
            desk::util::as_bytes(tool.sign(data, desk::util::testing::updater_secret_key())));
    }

    // The file names in the program's folder, used to check that no update file is left beside it.
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            names.push_back(entry.path().filename());
        return names;
    }

    temp_dir dir;
    fs::path program = dir / "program";
    update_service service;
    minisign_tool tool;
};

TEST_F(Updater, FillsTheFeedAddressAndReportsNoUpdate) {
    auto s = settings();
    // A build suffix on the current version shows that + arrives unescaped in both the path and
    // the query.
    s.current_version = *semver::parse("0.2.1+7");
    updater_builder builder(s);
    ASSERT_TRUE(builder.header("User-Agent", "Desk Test/0.2.1"));
    auto u = builder.build();
    ASSERT_TRUE(u) << u.error().message;

    auto outcome = await(u->check());
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The feed's default 204 means no update.
    EXPECT_FALSE(*outcome);
    std::lock_guard guard(service.feed().mutex);
    EXPECT_EQ(service.feed().path, "/v1/app/linux/x86_64/0.2.1+7");
    // "+" reaches the query as "+", not as a blank.
    EXPECT_EQ(service.feed().version_param, "0.2.1+7");
    EXPECT_EQ(service.feed().channel, "stable");
    EXPECT_EQ(service.feed().user_agent, "Desk Test/0.2.1");
}

TEST_F(Updater, VersionTestDecidesWhatIsOffered) {
    struct offer {
        std::string version;
        bool offered;
    };
    const offer offers[] = {
        {"0.2.1", false}, {"0.2.1+2", true}, {"0.2.1-beta.1", true}, {"0.2.0", true}};
    auto u = make(settings());
    for (const auto& o : offers) {
        SCOPED_TRACE(o.version);
        // check accepts this signature text; only download_and_install rejects bad signatures, as
        // RefusesABadSignatureAndReplacesNothing shows.
        service.offer(o.version, "c2ln");
        auto outcome = await(u.check());
        ASSERT_TRUE(outcome) << outcome.error().message;
        // 0.2.1 equals the running version, so the version test returns false and check yields an
        // empty optional.
        ASSERT_EQ(outcome->has_value(), o.offered);
        if (!o.offered)
            continue;
        const update& found = **outcome;
        EXPECT_EQ(found.version, o.version);
        EXPECT_EQ(found.offered.notes, "fixes");
        // Members the updater does not read stay in the raw description.
        EXPECT_EQ(found.raw_json.at("required"), true);
        EXPECT_EQ(found.raw_json.at("version"), o.version);
    }
}

TEST_F(Updater, FeedFailuresAreReadableErrors) {
    struct failure {
        int status;
        std::string body;
        std::string message;
    };
    const failure failures[] = {
        {500, "", "the update feed answered with status 500"},
        {200, "not json", "the update feed's answer is not JSON"},
        {200, "[]", "invalid release description: invalid type: array"},
        {200, R"({"version":"0.3.0","signature":"c2ln"})",
         "invalid release description: missing field `url`"},
        {200, R"({"version":"v0.3","url":"http://x/","signature":"c2ln"})",
         "invalid release version `v0.3`"},
        {200, R"({"version":"0.3.0","url":"/relative","signature":"c2ln"})", "invalid release url"},
    };
    // One updater for every failure, so a failed check must leave it usable for the next one.
    auto u = make(settings());
    for (const auto& f : failures) {
        SCOPED_TRACE(f.body);
        service.answer(f.status, f.body);
        auto outcome = await(u.check());
        ASSERT_FALSE(outcome);
        EXPECT_THAT(outcome.error().message, HasSubstr(f.message));
    }

    auto looping = settings();
    looping.endpoints = {url(service.url("/loop"))};
    // The looping endpoint is the only one here, so its redirect failure becomes the check's
    // error.
    auto outcome = await(make(looping).check());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "the update feed redirected too often");

    // A later endpoint is asked when an earlier one fails.
    auto fallback = settings();
    // The looping endpoint comes first; its failure makes check ask the real feed, whose 204 gives
    // no update and no error.
    fallback.endpoints.insert(fallback.endpoints.begin(), url(service.url("/loop")));
    service.answer(204);
    outcome = await(make(fallback).check());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_FALSE(*outcome);
}

TEST_F(Updater, InstallsASignedProgramOverTheOldOne) {
    service.offer("0.2.2", signature_of(new_program));
    auto u = make(settings());

    // The running program keeps reading its own, old file.
    const int running = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    int done = 0;
    // Check and installation in one task, awaited the way the application awaits them.
    auto installed = await([&]() -> asio::awaitable<desk::result<std::string>> {
        auto found = co_await u.check();
        if (!found || !*found)
            co_return desk::fail("no update found");
        auto result = co_await u.download_and_install(
            **found,
            [&](std::size_t n, std::optional<std::uint64_t> total) {
                chunks.push_back({n, total});
            },
            [&] { ++done; });
        if (!result)
            co_return std::unexpected(result.error());
        co_return (*found)->version;
    }());
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(*installed, "0.2.2");

    EXPECT_EQ(read_file(program), new_program);
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    // The installed file has mode 0755, not the 0700 the old one had.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(folder(), std::vector<std::string>{"program"});
    std::string seen(old_program.size(), '\0');
    EXPECT_EQ(::pread(running, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
    ::close(running);
    EXPECT_EQ(seen, old_program);

    // The whole program arrived in one chunk, with its total known from the response.
    EXPECT_EQ(chunks, (decltype(chunks){{new_program.size(), new_program.size()}}));
    // The completion callback ran exactly once.
    EXPECT_EQ(done, 1);
}

TEST_F(Updater, RefusesABadSignatureAndReplacesNothing) {
    // A second key pair, so the right content can be signed with the wrong key.
    const auto [other_key, other_public] = tool.generate();
    // Three failures: the right key over other content, the other key over the right content, and
    // a fixed base64 text not made by tool.
    const std::string signatures[] = {
        signature_of("a different program"),
        desk::util::base64_encode(desk::util::as_bytes(tool.sign(new_program, other_key))),
        "bm90IGEgc2lnbmF0dXJl",
    };
    auto u = make(settings());
    for (const auto& signature : signatures) {
        SCOPED_TRACE(signature);
        service.offer("0.2.2", signature);
        auto found = await(u.check());
        ASSERT_TRUE(found && *found);
        auto installed = await(u.download_and_install(**found, nullptr, nullptr));
        ASSERT_FALSE(installed);
        EXPECT_THAT(installed.error().message, HasSubstr("the update's signature is not valid"));
        EXPECT_EQ(read_file(program), old_program);
        EXPECT_EQ(folder(), std::vector<std::string>{"program"});
    }

    // A folder that cannot take the new file: an error, not a crash.
    auto elsewhere = settings();
    // The parent folder does not exist, so no update file can be created beside the program.
    elsewhere.program = dir / "missing" / "program";
    service.offer("0.2.2", signature_of(new_program));
    auto v = make(elsewhere);
    auto found = await(v.check());
    ASSERT_TRUE(found && *found);
    auto installed = await(v.download_and_install(**found, nullptr, nullptr));
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error().message, HasSubstr("cannot create the update file beside"));
}

// Both signature forms are tested on the stored file: the prehashed one by the digest taken as
// the file was written, the legacy one by reading the file back.
TEST_F(Updater, InstallsWithEitherSignatureForm) {
    using desk::util::testing::minisign_algorithm;
    // tool can sign in both forms, and each must install.
    for (const auto algorithm : {minisign_algorithm::prehashed, minisign_algorithm::legacy}) {
        SCOPED_TRACE(algorithm == minisign_algorithm::legacy ? "legacy" : "prehashed");
        // Restores the old program, since the previous round replaced it.
        std::ofstream(program, std::ios::binary | std::ios::trunc) << old_program;
        service.offer("0.2.2",
                      desk::util::base64_encode(desk::util::as_bytes(tool.sign(
                          new_program, desk::util::testing::updater_secret_key(), algorithm))));
        auto u = make(settings());
        auto found = await(u.check());
        ASSERT_TRUE(found && *found);
        auto installed = await(u.download_and_install(**found, nullptr, nullptr));
        ASSERT_TRUE(installed) << installed.error().message;
        EXPECT_EQ(read_file(program), new_program);
        EXPECT_EQ(folder(), std::vector<std::string>{"program"});
    }
}

// A download refused for its size, or cut off, replaces nothing and leaves no file behind.
TEST_F(Updater, FailedDownloadsLeaveNothingBehind) {
    const struct {
        const char* path;
        const char* error;
    } cases[] = {
        {"/files/too-large", "the update download is too large"},
        {"/files/broken", "the update download broke off: "},
    };
    // Each case points the download at a failing path, and the same updater is used for both.
    auto u = make(settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        service.offer("0.2.2", signature_of(new_program), c.path);
        auto found = await(u.check());
        ASSERT_TRUE(found && *found);
        auto installed = await(u.download_and_install(**found, nullptr, nullptr));
        ASSERT_FALSE(installed);
        EXPECT_THAT(installed.error().message, HasSubstr(c.error));
        EXPECT_EQ(read_file(program), old_program);
        EXPECT_EQ(folder(), std::vector<std::string>{"program"});
    }
}

// Installs killed from outside in the middle of their downloads leave their files beside the
// program; each install removes them before it starts, but not the file of an install still under
// way in another process, and a successful one leaves none of its own.
TEST_F(Updater, AnInstallRemovesWhatKilledInstallsLeftButNotOneUnderWay) {
    // Only the feed path is given here; the helper always checks as version 0.2.1 and installs
    // over the program file it is given.
    const std::string feed = service.url("/v1/app/{{target}}/{{arch}}/{{current_version}}");
    // String literal concatenation: the macro's text is joined to the key's path.
    const std::string key = KESTROW_SOURCE_DIR "/tests/keys/updater.pub.b64";
    // Helpers run in the test's folder with no extra environment variables.
    desk::plugins::testing::processes installs(UPDATER_HELPER, {}, dir.path());
    // Only files whose names start with .program.app.test- count as update files here.
    const auto update_files = [&] {
        std::set<std::string> names;
        for (const auto& name : folder())
            if (name.starts_with(".program.app.test-"))
                names.insert(name);
        return names;
    };
    // Starts an install and waits until the half of the program file that it gets is on disk.
    const auto stalled_install = [&]() -> std::pair<pid_t, std::string> {
        const auto before = update_files();
        const pid_t pid = installs.launch({feed, program.string(), key});
        for (int n = 0; n < 3000; ++n) {
            for (const auto& name : update_files()) {
                std::error_code ignored;
                if (!before.contains(name) && fs::file_size(dir / name, ignored) > 0)
                    return {pid, name};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {pid, ""};
    };
    // SIGKILL gives the install no chance to clean up; wait then reaps it.
    const auto kill = [&](pid_t pid) {
        ::kill(pid, SIGKILL);
        installs.wait(pid);
    };

    // The stalled path sends only half the file, so each install keeps its file without ever
    // finishing.
    service.offer("0.2.2", signature_of(new_program), "/files/stalled");
    const auto [first, first_file] = stalled_install();
    ASSERT_FALSE(first_file.empty()) << "the install's file appeared";
    kill(first);
    // The killed install's file stays behind.
    EXPECT_EQ(update_files(), std::set<std::string>{first_file});

    const auto [under_way, its_file] = stalled_install();
    ASSERT_FALSE(its_file.empty());
    // The new install removed the killed one's file before starting, leaving only its own.
    EXPECT_EQ(update_files(), std::set<std::string>{its_file});
    const auto [second, second_file] = stalled_install();
    ASSERT_FALSE(second_file.empty());
    kill(second);
    // This time the earlier file survives, because its install is still running.
    EXPECT_EQ(update_files(), (std::set<std::string>{its_file, second_file}));

    // The offer now points at the normal download, so the next install finishes.
    service.offer("0.2.2", signature_of(new_program));
    const pid_t finishing = installs.launch({feed, program.string(), key});
    EXPECT_EQ(installs.next_line(), nlohmann::json::parse(R"({"installed":"0.2.2"})"));
    EXPECT_EQ(installs.wait(finishing), 0);
    EXPECT_EQ(read_file(program), new_program);
    // It removed the killed install's file and left none of its own, but kept the file of the
    // install still running.
    EXPECT_EQ(update_files(), std::set<std::string>{its_file});
    // Ends the stalled helper; the service's destructor later releases its download.
    kill(under_way);
}

TEST_F(Updater, BuilderRefusesUnusableSettings) {
    auto secure = settings();
    secure.allow_insecure_transport = false;
    // With allow_insecure_transport off, plain http endpoints are refused.
    updater_builder builder(secure);
    // Plain http is refused, for the endpoints given and for those of the settings.
    auto plain = builder.endpoints({url("http://updates.example/feed?token=secret")});
    ASSERT_FALSE(plain);
    // The query, with its token, is left out of the message.
    EXPECT_EQ(plain.error().message,
              "the update endpoint `http://updates.example/feed` does not use https");
    // Still refused, because the settings' own endpoints are http too and the refused endpoints
    // call did not replace them.
    auto built = builder.build();
    ASSERT_FALSE(built);
    EXPECT_THAT(built.error().message, HasSubstr("does not use https"));
    ASSERT_TRUE(builder.endpoints({url("https://updates.example/feed")}));
    EXPECT_TRUE(builder.build());
    // An empty endpoint list is refused.
    EXPECT_FALSE(builder.endpoints({}));

    // Names with a blank or no text are refused, as is a value with CR LF that would start another
    // header; a tab and non-ASCII letters in a value are accepted.
    EXPECT_FALSE(builder.header("Bad Name", "x"));
    EXPECT_FALSE(builder.header("", "x"));
    EXPECT_FALSE(builder.header("X-Test", "a\r\nInjected: 1"));
    EXPECT_TRUE(builder.header("X-Test", "tab\tand ünïcode"));

    struct unusable {
        const char* name;
        std::function<void(updater_settings&)> edit;
        const char* message;
    };
    const unusable cases[] = {
        {"no endpoint", [](updater_settings& s) { s.endpoints.clear(); }, "no update endpoint"},
        {"public key", [](updater_settings& s) { s.pubkey = "RWQ="; },
         "unusable update public key"},
        {"program", [](updater_settings& s) { s.program.clear(); }, "path is unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = settings();
        c.edit(s);
        // Each case edits one field of otherwise valid settings, so the message must name that
        // field's problem.
        auto refused = updater_builder(s).build();
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().message, HasSubstr(c.message));
    }
}

} // namespace
