#include "desk/core/state.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

struct counter {
    int value = 0;
};

struct shared_thing {
    std::string name;
};

TEST(StateRegistry, RegistersEachTypeOnceAndLooksItUp) {
    desk::state_registry states;
    EXPECT_EQ(states.try_get<counter>(), nullptr);
    EXPECT_TRUE(states.manage(counter{1}));
    EXPECT_FALSE(states.manage(counter{2})) << "a second value of the same type is refused";
    ASSERT_NE(states.try_get<counter>(), nullptr);
    EXPECT_EQ(states.get<counter>().value, 1);

    // A shared object is registered as its shared pointer and stays shared.
    auto thing = std::make_shared<shared_thing>(shared_thing{"bundles"});
    EXPECT_TRUE(states.manage(thing));
    EXPECT_EQ(states.get<std::shared_ptr<shared_thing>>().get(), thing.get());

    // References stay valid while other types are registered.
    auto* first = &states.get<counter>();
    EXPECT_TRUE(states.manage(std::string("more")));
    EXPECT_EQ(first, &states.get<counter>());
}

TEST(StateRegistry, ClearDropsValuesNewestFirst) {
    std::vector<std::string> dropped;
    struct noisy {
        std::vector<std::string>* log;
        std::string name;
        noisy(std::vector<std::string>* l, std::string n)
            : log(l)
            , name(std::move(n)) {}
        noisy(noisy&& o) noexcept
            : log(std::exchange(o.log, nullptr))
            , name(std::move(o.name)) {}
        ~noisy() {
            if (log)
                log->push_back(name);
        }
    };
    struct second : noisy {
        using noisy::noisy;
    };
    desk::state_registry states;
    EXPECT_TRUE(states.manage(noisy{&dropped, "first"}));
    EXPECT_TRUE(states.manage(second{&dropped, "second"}));
    states.clear();
    EXPECT_EQ(dropped, (std::vector<std::string>{"second", "first"}));
}

TEST(StateRegistryDeathTest, RequiredLookupOfAMissingTypeStopsNamingIt) {
    desk::state_registry states;
    EXPECT_DEATH((void)states.get<counter>(),
                 "state of type .*counter was requested but is not registered");
}

} // namespace
