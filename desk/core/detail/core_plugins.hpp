#pragma once

#include "desk/core/plugin.hpp"

namespace desk::detail {

class app_state;

// The framework's own command groups, registered first in every application. They answer the
// granted calls they implement; the others are "not found".

// "event": listen, unlisten, emit, emit_to. Listeners belong to the calling web view and are
// dropped when it starts loading another page. Events a page emits reach page listeners only.
class event_plugin final : public plugin {
public:
    explicit event_plugin(app_state& owner)
        : m_owner(owner) {}
    [[nodiscard]] std::string_view name() const override { return "event"; }
    bool handle(app& a, std::string_view command, page_call& call) override;

private:
    app_state& m_owner;
};

// "app": the application's identity queries and the framework's version.
class app_plugin final : public plugin {
public:
    [[nodiscard]] std::string_view name() const override { return "app"; }
    bool handle(app& a, std::string_view command, page_call& call) override;
};

} // namespace desk::detail
