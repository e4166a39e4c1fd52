// The program: Quorin Kestrow on the GTK platform.

#include "apps/kestrow/entry.hpp"
#include "desk/core/fatal.hpp"
#include "desk/gtk/gtk_platform.hpp"
#include "shell/config.hpp"

int main(int argc, char** argv) {
    return quorin_kestrow::main(
        argc, argv, [](int argc, char** argv) -> std::shared_ptr<desk::backend::platform> {
            auto platform = desk::gtk::make_platform(argc, argv);
            if (!platform)
                desk::fatal_line(std::string(quorin_shell::config::spec().name) + ": " +
                                 std::string(quorin_shell::config::spec().name) +
                                 " couldn't start: " + platform.error().message);
            return *platform;
        });
}
