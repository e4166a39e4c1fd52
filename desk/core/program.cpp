#include "desk/core/program.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace desk {
namespace {

std::filesystem::path read_program_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

} // namespace

const std::filesystem::path& program_path() {
    static const std::filesystem::path path = read_program_path();
    return path;
}

namespace {
// Reads the path with the other namespace-scope objects of the program, before main(), when the
// program cannot have replaced its own file yet.
[[maybe_unused]] const std::filesystem::path& resolved_at_start = program_path();
} // namespace

result<void> execute_program(const std::vector<std::string>& args) {
    if (program_path().empty())
        return fail("the program's own path is unknown");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(program_path().c_str(), argv.data());
    return fail("cannot execute " + program_path().string() + ": " + std::strerror(errno));
}

} // namespace desk
