#pragma once

// Lines on standard error. Every line the program writes there begins with the program's name, a
// colon and a blank.

#include <string>
#include <string_view>

namespace desk {

// Records the name that opens the lines of report() and fatal(). The framework records the
// application's name each time it builds an application; a process that builds several (a test
// program) has its lines named after the one built last. Until a name is recorded the lines
// carry the message alone. Any thread.
void set_program_name(std::string name);

// Reports a failure that the program survives (a task that threw, a hook that threw inside a
// toolkit callback): one line "<program name>: <message>" on standard error.
void report(std::string_view message);

// Stops the program for a programming error or an unrecoverable failure: the line of report(),
// then abort. Death tests match on the message.
[[noreturn]] void fatal(std::string_view message);

// As report() and fatal(), for a line that names the program itself, such as one that an
// application makes from its own template, or writes before any application is built.
void report_line(std::string_view line);
[[noreturn]] void fatal_line(std::string_view line);

} // namespace desk
