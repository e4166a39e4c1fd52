#include "desk/core/program.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs a command line and returns its standard output.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr)
        out += buffer.data();
    ::pclose(pipe);
    return out;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = fs::temp_directory_path() / "desk-program-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::copy_file(PROGRAM_HELPER, dir / "program");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path dir;
};

TEST_F(Program, PathIsTheRealFileReadAtStart) {
    fs::create_symlink(dir / "program", dir / "link");
    EXPECT_EQ(output_of((dir / "link").string() + " path"), (dir / "program").string() + "\n");
}

// A restart after an update has been renamed over the program file runs the new file, not the
// old one that the running process still maps.
TEST_F(Program, RestartRunsTheFileInstalledOverTheProgram) {
    const auto update = dir / "update";
    std::ofstream(update) << "#!/bin/sh\necho \"new program $1\"\n";
    fs::permissions(update, fs::perms::owner_all);
    EXPECT_EQ(output_of((dir / "program").string() + " replace " + update.string()),
              "new program restarted\n");
}

} // namespace
