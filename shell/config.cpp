#include "shell/config.hpp"

#include "desk/core/fatal.hpp"

#include <atomic>

namespace quorin_shell::config {
namespace {

std::atomic<const Spec*> recorded{nullptr};

} // namespace

void set(const Spec& spec) {
    const Spec* none = nullptr;
    recorded.compare_exchange_strong(none, &spec, std::memory_order_acq_rel);
}

const Spec& spec() {
    const Spec* current = recorded.load(std::memory_order_acquire);
    if (!current)
        desk::fatal("quorin_shell::config::set runs before anything else");
    return *current;
}

} // namespace quorin_shell::config
