// A program for the restart tests, run from a copy:
//   program_helper path              prints program_path()
//   program_helper replace <file>    renames <file> over its own program file, then executes the
//                                    program again with the argument "restarted"
#include "desk/core/program.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "path") {
        std::printf("%s\n", desk::program_path().c_str());
        return 0;
    }
    if (mode == "replace" && argc == 3) {
        std::error_code error;
        std::filesystem::rename(argv[2], desk::program_path(), error);
        if (error) {
            std::fprintf(stderr, "rename: %s\n", error.message().c_str());
            return 2;
        }
        auto failed = desk::execute_program({argv[0], "restarted"});
        std::fprintf(stderr, "%s\n", failed.error().message.c_str());
        return 3;
    }
    return 1;
}
