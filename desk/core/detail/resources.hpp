#pragma once

#include "desk/util/error.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Objects that a page makes through framework commands (images, menus and their items, tray
// icons) live in this table under numeric ids, owned by the web view whose page made them. An
// object lives until the page closes it ("plugin:resources|close") or until its page goes: the
// web view starts loading another document, or its window closes. Ids are never reused within a
// run, so an id of a page that has gone stays unknown.
namespace desk::detail {

using resource_id = std::uint32_t;

class resource {
public:
    virtual ~resource() = default;
    // What the page calls this kind of object in error texts: "image", "menu", "tray icon".
    [[nodiscard]] virtual std::string_view kind_name() const = 0;
    // Main thread: the object has just left the table (closed, or its page went). Objects that
    // show something (a window's menu bar, a tray icon) take it away here.
    virtual void did_close() {}
};

// Main thread for changes; lookups may come from any thread.
class resource_table {
public:
    resource_table() = default;
    resource_table(const resource_table&) = delete;
    resource_table& operator=(const resource_table&) = delete;

    // Adds an object owned by the page of `webview` and returns its id.
    resource_id add(std::string_view webview, std::shared_ptr<resource> object);

    // The object `id` of the page of `webview`; an id of another page is not found either.
    [[nodiscard]] result<std::shared_ptr<resource>> find(std::string_view webview,
                                                         resource_id id) const;
    // The same, of kind T: "resource id {id} is not a {kind}" otherwise.
    template <class T>
    [[nodiscard]] result<std::shared_ptr<T>> get(std::string_view webview, resource_id id,
                                                 std::string_view kind) const {
        auto found = find(webview, id);
        if (!found)
            return std::unexpected(found.error());
        if (auto typed = std::dynamic_pointer_cast<T>(*found))
            return typed;
        return fail("resource id " + std::to_string(id) + " is not " + std::string(kind));
    }
    // Every object of the page of `webview`, oldest first.
    [[nodiscard]] std::vector<std::pair<resource_id, std::shared_ptr<resource>>>
    of_page(std::string_view webview) const;

    // Takes the object out of the table and tells it so.
    [[nodiscard]] result<void> close(std::string_view webview, resource_id id);
    // The page of `webview` goes: every object of it is closed, and the page's generation moves
    // on, so work started for the old page can tell that its page is gone.
    void clear_page(std::string_view webview);
    [[nodiscard]] std::uint64_t generation(std::string_view webview) const;
    // Closes everything (the application ends).
    void clear();

    [[nodiscard]] static std::string missing_text(resource_id id);

private:
    struct entry {
        std::string webview;
        std::shared_ptr<resource> object;
    };
    static void close_all(std::vector<std::shared_ptr<resource>> objects);

    mutable std::mutex m_mutex;
    std::map<resource_id, entry> m_entries;
    std::map<std::string, std::uint64_t, std::less<>> m_generations;
    resource_id m_next = 1;
};

} // namespace desk::detail
