/*
 * Keeps the objects that pages hold by number, each entry tagged with the webview that created it
 * and guarded by one mutex. Lookups and closes fail with the same "does not exist" text whether an
 * id is absent or belongs to another page. Closing moves the object out under the lock and calls
 * its did_close after the lock is released. clear_page drops all of one page's entries and bumps
 * that page's generation counter; clear drops every entry. resources_plugin exposes only "close",
 * taking the id from the call's "rid" argument.
 */
#include "desk/core/detail/resources.hpp"

#include "desk/core/bridge.hpp"
#include "desk/core/fatal.hpp"
#include "desk/core/detail/resource_plugins.hpp"

namespace desk::detail {

resource_id resource_table::add(std::string_view webview, std::shared_ptr<resource> object) {
    std::lock_guard guard(m_mutex);
    // m_next is only incremented, so add never reuses the id of an entry that was closed earlier.
    resource_id id = m_next++;
    m_entries.emplace(id, entry{std::string(webview), std::move(object)});
    return id;
}

std::string resource_table::missing_text(resource_id id) {
    return "resource id " + std::to_string(id) + " does not exist";
}

result<std::shared_ptr<resource>> resource_table::find(std::string_view webview,
                                                       resource_id id) const {
    std::lock_guard guard(m_mutex);
    auto found = m_entries.find(id);
    // A page asking for another page's id gets the same answer as for an id that never existed.
    if (found == m_entries.end() || found->second.webview != webview)
        return fail(missing_text(id));
    return found->second.object;
}

std::vector<std::pair<resource_id, std::shared_ptr<resource>>>
resource_table::of_page(std::string_view webview) const {
    std::lock_guard guard(m_mutex);
    std::vector<std::pair<resource_id, std::shared_ptr<resource>>> out;
    for (const auto& [id, e] : m_entries)
        if (e.webview == webview)
            out.emplace_back(id, e.object);
    return out;
}

result<void> resource_table::close(std::string_view webview, resource_id id) {
    std::shared_ptr<resource> closed;
    {
        std::lock_guard guard(m_mutex);
        auto found = m_entries.find(id);
        if (found == m_entries.end() || found->second.webview != webview)
            return fail(missing_text(id));
        // The entry leaves the table before did_close runs, so a repeated close of the same id
        // fails.
        closed = std::move(found->second.object);
        m_entries.erase(found);
    }
    close_all({std::move(closed)});
    return {};
}

void resource_table::clear_page(std::string_view webview) {
    std::vector<std::shared_ptr<resource>> closed;
    {
        std::lock_guard guard(m_mutex);
        // Bumped even when the page holds nothing, so readings taken before and after any
        // clear_page differ.
        ++m_generations[std::string(webview)];
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (it->second.webview == webview) {
                closed.push_back(std::move(it->second.object));
                it = m_entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    close_all(std::move(closed));
}

std::uint64_t resource_table::generation(std::string_view webview) const {
    std::lock_guard guard(m_mutex);
    auto found = m_generations.find(webview);
    // A page never cleared reads 0.
    return found == m_generations.end() ? 0 : found->second;
}

// Unlike clear_page, no generation counter changes here.
void resource_table::clear() {
    std::vector<std::shared_ptr<resource>> closed;
    {
        std::lock_guard guard(m_mutex);
        for (auto& [id, e] : m_entries)
            closed.push_back(std::move(e.object));
        m_entries.clear();
    }
    close_all(std::move(closed));
}

// Outside the lock: an object's last words may reach the platform, which may call back.
void resource_table::close_all(std::vector<std::shared_ptr<resource>> objects) {
    for (auto& object : objects)
        guarded("closing a resource", [&] { object->did_close(); });
}

bool resources_plugin::handle(app&, std::string_view command, page_call& call) {
    if (command != "close")
        return false;
    auto rid = call.arg<std::uint32_t>("rid");
    // An unreadable rid is still a known command: it is rejected and handled, not reported as
    // unknown.
    if (!rid) {
        call.answer.reject(rid.error().message);
        return true;
    }
    if (auto closed = m_table.close(call.webview, *rid); !closed)
        call.answer.reject(closed.error().message);
    else
        call.answer.resolve(nullptr);
    return true;
}

} // namespace desk::detail
