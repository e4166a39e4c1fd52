#include "desk/util/report.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace desk {
namespace {

struct recorded_name {
    std::mutex mutex;
    std::string name; // guarded by mutex
};

// Never destroyed: threads that outlive main() may still report while the process ends.
recorded_name& recorded() {
    static auto* const value = new recorded_name;
    return *value;
}

} // namespace

void set_program_name(std::string name) {
    auto& r = recorded();
    std::lock_guard guard(r.mutex);
    r.name = std::move(name);
}

void report_line(std::string_view line) {
    // One write per line so that lines of concurrent reporters do not interleave.
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void report(std::string_view message) {
    std::string line;
    {
        auto& r = recorded();
        std::lock_guard guard(r.mutex);
        if (!r.name.empty())
            line = r.name + ": ";
    }
    line += message;
    report_line(line);
}

void fatal(std::string_view message) {
    report(message);
    std::abort();
}

void fatal_line(std::string_view line) {
    report_line(line);
    std::abort();
}

} // namespace desk
