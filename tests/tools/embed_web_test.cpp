#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A fresh folder of web files under the test's temporary folder, removed at the end.
class EmbedWeb : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "embed-web-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        fs::create_directories(m_root / "web/sub");
        write("index.html", "<p>index</p>");
        write("sub/page.html", "<p>page</p>");
    }
    void TearDown() override { fs::remove_all(m_root); }

    void write(const std::string& name, const std::string& content) {
        std::ofstream(m_root / "web" / name, std::ios::binary) << content;
    }

    // Runs the embedder; the exit status and the generated text.
    std::pair<int, std::string> run() {
        const fs::path output = m_root / "out.cpp";
        fs::remove(output);
        const std::string command = std::string("'") + EMBED_WEB + "' '" +
                                    (m_root / "web").string() + "' '" + output.string() +
                                    "' test::files 20260102-030405 2>/dev/null";
        const int status = std::system(command.c_str());
        std::ifstream in(output, std::ios::binary);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
    }

    // The version that the generated version file holds.
    std::string version() {
        const auto [status, text] = run();
        EXPECT_EQ(status, 0);
        const std::string marker = R"(\"version\":\")";
        const auto at = text.find(marker);
        return at == text.npos ? "" : text.substr(at + marker.size(), 28);
    }

private:
    fs::path m_root;
};

TEST_F(EmbedWeb, VersionIsTheStampAndAHashThatFollowsTheFiles) {
    const std::string first = version();
    EXPECT_EQ(first.substr(0, 16), "20260102-030405-");
    EXPECT_EQ(version(), first);

    write("sub/page.html", "<p>Page</p>");
    const std::string changed = version();
    EXPECT_NE(changed, first);

    write("sub/new.css", "");
    EXPECT_NE(version(), changed);
}

TEST_F(EmbedWeb, AFolderThatHoldsTheVersionFileIsRefused) {
    write("desktop-bundle.json", R"({"version":"1"})");
    const auto [status, text] = run();
    EXPECT_NE(status, 0);
    EXPECT_EQ(text, "");
}

} // namespace
