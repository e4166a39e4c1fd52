// Cost of the core's side of a page call and of an event delivery, on the main thread: the
// permission decision, routing, argument decoding and the answer, without any thread hand-off
// (the benchmark thread is the headless platform's main thread; the loop is not running).
#include "desk/core/app.hpp"
#include "desk/headless/no_assets.hpp"
#include "desk/headless/platform.hpp"

#include <benchmark/benchmark.h>

namespace {

// A table of the size an application grants (109 commands over 11 groups).
desk::context make_context() {
    desk::context ctx;
    ctx.config.product_name = "Bench";
    ctx.assets = std::make_unique<desk::headless::no_assets>();
    auto main = *desk::glob_pattern::parse("main");
    for (int group = 0; group < 11; ++group)
        for (int command = 0; command < 10; ++command)
            ctx.permissions.commands.allowed["plugin:group" + std::to_string(group) + "|command" +
                                             std::to_string(command)] = {
                {desk::origin_context::local, {main}, {}}};
    for (const char* key : {"plugin:app|name", "plugin:event|listen", "plugin:event|emit"})
        ctx.permissions.commands.allowed[key] = {{desk::origin_context::local, {main}, {}}};
    return ctx;
}

struct fixture {
    std::shared_ptr<desk::headless::platform> platform =
        std::make_shared<desk::headless::platform>();
    desk::app app;

    fixture()
        : app(build(platform)) {
        (void)desk::window_builder("main", "index.html").build(app);
    }

    static desk::app build(const std::shared_ptr<desk::headless::platform>& platform) {
        desk::builder b;
        b.invoke_handler([](desk::app&, desk::page_call& call) {
            auto count = call.arg<std::int64_t>("count");
            if (!count)
                return call.answer.reject(count.error().message), true;
            call.answer.resolve(nullptr);
            return true;
        });
        return *b.build(make_context(), platform);
    }
};

void frameworkQuery(benchmark::State& state) {
    fixture f;
    for (auto _ : state) {
        auto answer = f.platform->deliver_call("main", "plugin:app|name", nlohmann::json::object());
        benchmark::DoNotOptimize(answer.get());
    }
}
BENCHMARK(frameworkQuery);

void applicationCommand(benchmark::State& state) {
    fixture f;
    for (auto _ : state) {
        auto answer = f.platform->deliver_call("main", "set_badge", {{"count", 3}});
        benchmark::DoNotOptimize(answer.get());
    }
}
BENCHMARK(applicationCommand);

void emitToTenListeners(benchmark::State& state) {
    fixture f;
    for (int handler = 0; handler < 10; ++handler)
        (void)f.platform
            ->deliver_call("main", "plugin:event|listen",
                           {{"event", "app://tick"}, {"handler", handler}})
            .get();
    nlohmann::json payload{{"path", "/issues/42"}};
    for (auto _ : state)
        benchmark::DoNotOptimize(f.app.emit("app://tick", payload));
}
BENCHMARK(emitToTenListeners);

} // namespace

BENCHMARK_MAIN();
