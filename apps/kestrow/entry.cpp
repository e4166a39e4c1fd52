#include "apps/kestrow/entry.hpp"

#include "apps/kestrow/context.hpp"
#include "apps/kestrow/spec.hpp"
#include "desk/core/fatal.hpp"
#include "shell/config.hpp"
#include "shell/lib.hpp"
#include "shell/menu.hpp"

#include <cstring>
#include <pthread.h>

namespace quorin_kestrow {
namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

struct context_job {
    std::move_only_function<desk::context()> build;
    std::optional<desk::context> built;
    std::string failure;
};

void* run_context_job(void* raw) {
    auto& job = *static_cast<context_job*>(raw);
    ::pthread_setname_np(::pthread_self(), "kestrow-context");
    try {
        job.built = job.build();
    } catch (const std::exception& e) {
        job.failure = e.what();
    } catch (...) {
        job.failure = "an exception of unknown type";
    }
    return nullptr;
}

} // namespace

std::optional<desk::context> on_context_thread(std::move_only_function<desk::context()> build) {
    context_job job{std::move(build), std::nullopt, {}};
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread;
    int created = ::pthread_create(&thread, &attributes, run_context_job, &job);
    ::pthread_attr_destroy(&attributes);
    // No application is built yet, so these lines name the program themselves.
    if (created != 0)
        desk::fatal_line(
            std::string(quorin_shell::config::spec().name) +
            ": unable to create thread with 8MiB stack: " + std::string(std::strerror(created)));
    ::pthread_join(thread, nullptr);
    if (!job.built)
        desk::report_line(
            std::string(quorin_shell::config::spec().name) +
            ": the generated application context failed during its creation: " + job.failure);
    return std::move(job.built);
}

void on_menu_event(desk::app& app, const desk::menu_event& event) {
    (void)quorin_shell::menu::on_event(app, event, quorin_shell::focus_main);
}

int main(int argc, char** argv, const platform_factory& make_platform, observers watch) {
    // Before anything else: every part of the shell reads the site description.
    quorin_shell::config::set(SPEC);
    const auto& spec = quorin_shell::config::spec();

    auto context = on_context_thread(inner);
    if (!context)
        return 101;

    auto bundles = quorin_shell::take_assets(*context);
    auto second_instance = [observer = std::move(watch.second_instance)](
                               desk::app& app, std::vector<std::string> args, std::string cwd) {
        if (observer)
            observer(app, args, cwd);
        quorin_shell::on_second_instance(app, std::move(args), std::move(cwd));
    };
    // As a program the system runs registers for the links of its scheme, this one makes itself
    // the user's handler of them when no working handler is installed.
    desk::plugins::deep_link_plugin::options deep_links{
        .registration = desk::plugins::deep_link_plugin::user_registration::on,
        .categories = {desktop_categories.begin(), desktop_categories.end()}};
    auto b = quorin_shell::builder(bundles, std::move(second_instance), std::move(deep_links));

    // The application has no commands of its own: every page call goes to the shell's table.
    b.menu([](desk::app& app) { return quorin_shell::menu::build(app, {}); })
        .on_menu_event(on_menu_event)
        .invoke_handler(
            quorin_shell::handler({}, [](desk::app&, desk::page_call&) { return false; }))
        .setup([bundles, observer = std::move(watch.setup)](desk::app& app) -> desk::result<void> {
            auto done = quorin_shell::setup(app, bundles);
            if (done && observer)
                observer(app);
            return done;
        });

    auto built = std::move(b).build(std::move(*context), make_platform(argc, argv));
    if (!built)
        desk::fatal_line(std::string(spec.name) + ": " + std::string(spec.name) +
                         " couldn't start: " + built.error().message);
    if (watch.built)
        watch.built(*built);
    return quorin_shell::run(*built);
}

} // namespace quorin_kestrow
