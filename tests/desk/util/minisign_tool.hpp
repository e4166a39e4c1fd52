#pragma once

// Signs and makes keys with the real minisign tool, so that tests check our verifier against the
// files the tool writes rather than against files we assembled ourselves.

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace desk::util::testing {

enum class minisign_algorithm { prehashed, legacy };

// The test signing key (no password) and its public-key file.
inline std::filesystem::path updater_secret_key() {
    return std::filesystem::path(KESTROW_SOURCE_DIR) / "tests/keys/updater.key";
}
inline std::filesystem::path updater_public_key() {
    return std::filesystem::path(KESTROW_SOURCE_DIR) / "tests/keys/updater.pub";
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A private work folder for the tool's files, removed with the object.
class minisign_tool {
public:
    minisign_tool() {
        std::string pattern = std::filesystem::temp_directory_path() / "minisign-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
    }
    minisign_tool(const minisign_tool&) = delete;
    minisign_tool& operator=(const minisign_tool&) = delete;
    ~minisign_tool() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // The signature file's text for `data`, signed with `secret_key`.
    std::string sign(std::string_view data, const std::filesystem::path& secret_key,
                     minisign_algorithm algorithm = minisign_algorithm::prehashed,
                     const std::string& trusted_comment = "timestamp:0\tfile:artefact") {
        const auto file = m_dir / ("data" + std::to_string(++m_count));
        std::ofstream(file, std::ios::binary) << data;
        const auto signature = file.string() + ".minisig";
        std::vector<std::string> args{"-S", "-s",      secret_key, "-m",           file,
                                      "-x", signature, "-t",       trusted_comment};
        if (algorithm == minisign_algorithm::legacy)
            args.push_back("-l");
        run(args);
        return read_file(signature);
    }

    // A fresh key pair without a password: the secret key's path and the public-key file's text.
    std::pair<std::filesystem::path, std::string> generate() {
        const auto name = m_dir / ("key" + std::to_string(++m_count));
        run({"-G", "-W", "-p", name.string() + ".pub", "-s", name.string() + ".key"});
        return {name.string() + ".key", read_file(name.string() + ".pub")};
    }

private:
    static void run(const std::vector<std::string>& args) {
        std::vector<char*> argv{const_cast<char*>("minisign")};
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // No password is ever asked for; a prompt reading an empty stdin fails instead of hanging.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int error = ::posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            throw std::runtime_error("cannot start minisign (is it installed?)");
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("minisign failed");
    }

    std::filesystem::path m_dir;
    int m_count = 0;
};

} // namespace desk::util::testing
