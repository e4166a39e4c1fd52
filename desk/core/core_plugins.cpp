#include "desk/core/detail/core_plugins.hpp"

#include "desk/core/detail/app_state.hpp"

namespace desk::detail {
namespace {

// Answers the call with `value`, or with the error's message as a JSON string.
template <class T>
void answer_with(page_call& call, const result<T>& value) {
    if (!value)
        call.answer.reject(value.error().message);
    else if constexpr (std::is_void_v<T>)
        call.answer.resolve(nullptr);
    else
        call.answer.resolve(*value);
}

// Rejects the call with the argument's error; false when the argument is fine.
template <class T>
bool rejected(page_call& call, const result<T>& arg) {
    if (arg)
        return false;
    call.answer.reject(arg.error().message);
    return true;
}

result<std::string> event_name(const page_call& call) {
    auto name = call.arg<std::string>("event");
    if (name && !is_valid_event_name(*name))
        return fail("invalid args `event` for command `" + call.command +
                    "`: event names are ASCII letters, digits and \"-/:_\"");
    return name;
}

desk::json payload_of(const page_call& call) {
    auto found = call.args.find("payload");
    return found == call.args.end() ? desk::json() : *found;
}

} // namespace

bool event_plugin::handle(app&, std::string_view command, page_call& call) {
    if (command == "listen") {
        auto name = event_name(call);
        auto handler = call.arg<std::uint32_t>("handler");
        auto target = call.arg<std::optional<std::string>>("target");
        if (rejected(call, name) || rejected(call, handler) || rejected(call, target))
            return true;
        m_owner.events.listen_page(call.webview, {*name, *handler, *target});
        call.answer.resolve(*handler);
        m_owner.release_held(call.webview);
        return true;
    }
    if (command == "unlisten") {
        auto name = event_name(call);
        auto handler = call.arg<std::uint32_t>("handler");
        if (rejected(call, name) || rejected(call, handler))
            return true;
        m_owner.events.unlisten_page(call.webview, *name, *handler);
        call.answer.resolve(nullptr);
        return true;
    }
    if (command == "emit" || command == "emit_to") {
        std::optional<std::string> target;
        if (command == "emit_to") {
            auto to = call.arg<std::string>("target");
            if (rejected(call, to))
                return true;
            target = std::move(*to);
        }
        auto name = event_name(call);
        if (rejected(call, name))
            return true;
        answer_with(call, m_owner.emit(std::move(target), *name, payload_of(call), false));
        return true;
    }
    return false;
}

bool app_plugin::handle(app& a, std::string_view command, page_call& call) {
    const auto& ctx = a.context();
    if (command == "name")
        call.answer.resolve(ctx.app_name());
    else if (command == "version")
        call.answer.resolve(ctx.version_text());
    else if (command == "identifier")
        call.answer.resolve(ctx.config.identifier);
    else if (command == "bundle_type")
        call.answer.resolve(nullptr); // not installed from a package the framework knows
    else if (command == "supports_multiple_windows")
        call.answer.resolve(true);
    else if (command == "desk_version")
        call.answer.resolve(std::string(framework_version));
    else if (command == "register_listener" || command == "remove_listener")
        // The application-level events these listen to (mobile back button and the like)
        // never occur on the desktop; the call succeeds and registers nothing.
        call.answer.resolve(nullptr);
    else
        return false;
    return true;
}

} // namespace desk::detail
