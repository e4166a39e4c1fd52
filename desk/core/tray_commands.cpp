// The "tray" command group: status-area icons a page makes.
//
//   new {id?, icon?, menu?, title?, tooltip?, visible?, icon_as_template?,
//        menu_on_left_click?, temp_dir_path?}                -> {rid, id}
//       id: unique among the application's tray icons (default "tray-" and the rid). icon: an
//       image's rid. menu: a menu's (or submenu's) rid. temp_dir_path: an absolute folder where
//       the icon's image files may be written for the desktop to read.
//   get_by_id    {id}                       -> {rid, id} of the page's tray icon, or null
//   remove_by_id {id}                       -> null  (closes the page's tray icon `id`)
//   set_icon {rid, icon: rid | null}; set_icon_as_template {rid, as_template};
//   set_icon_with_as_template {rid, icon, as_template}; set_menu {rid, menu: rid | null};
//   set_show_menu_on_left_click {rid, show}; set_temp_dir_path {rid, path: string | null};
//   set_title {rid, title: string | null}; set_tooltip {rid, tooltip: string | null};
//   set_visible {rid, visible}              -> null
//
// `new` fails with the platform's error when the desktop shows no tray icons (on Linux: no
// status-notifier host on the session bus). Clicks in the icon's menu reach the page as the
// menu's own "menu://click" events.

#include "desk/core/detail/app_state.hpp"
#include "desk/core/detail/page_args.hpp"
#include "desk/core/detail/resource_plugins.hpp"

#include <set>

namespace desk::detail {

namespace {

class tray_resource final : public resource,
                            public menu_viewer,
                            public std::enable_shared_from_this<tray_resource> {
public:
    tray_resource(backend::tray_state state, std::shared_ptr<page_menu_node> menu,
                  std::unique_ptr<backend::tray> native)
        : state(std::move(state))
        , menu(std::move(menu))
        , m_native(std::move(native)) {}

    [[nodiscard]] std::string_view kind_name() const override { return "a tray icon"; }

    // Hands the whole state, with the menu as it stands, to the icon.
    result<void> apply() {
        if (!m_native)
            return fail("the tray icon " + state.id + " is closed");
        return m_native->update(with_menu(state, menu));
    }

    void menus_changed() override { (void)apply(); }
    void did_close() override { m_native.reset(); }

    static backend::tray_state with_menu(backend::tray_state state,
                                         const std::shared_ptr<page_menu_node>& menu) {
        state.menu = menu ? std::optional(menu->snapshot()) : std::nullopt;
        return state;
    }

    backend::tray_state state; // without the menu
    std::shared_ptr<page_menu_node> menu;

private:
    std::unique_ptr<backend::tray> m_native;
};

// Reads the optional settings a call may carry into `state` and `menu`; errors name the key.
class tray_call {
public:
    tray_call(app_state& owner, page_call& call)
        : m_owner(owner)
        , m_call(call) {}

    result<std::shared_ptr<tray_resource>> tray() const {
        auto rid = m_call.arg<std::uint32_t>("rid");
        if (!rid)
            return std::unexpected(rid.error());
        return m_owner.resources.get<tray_resource>(m_call.webview, *rid, "a tray icon");
    }

    result<std::shared_ptr<const util::rgba_image>> icon() const {
        return image_arg(m_owner.resources, m_call, "icon");
    }

    result<std::shared_ptr<page_menu_node>> menu(std::string_view key = "menu") const {
        auto rid = optional_arg<std::uint32_t>(m_call, key);
        if (!rid)
            return std::unexpected(rid.error());
        if (!*rid)
            return std::shared_ptr<page_menu_node>{};
        auto node = m_owner.resources.get<page_menu_node>(m_call.webview, **rid, "a menu");
        if (node && !(*node)->is_container())
            return fail("resource id " + std::to_string(**rid) + " is not a menu or submenu");
        return node;
    }

    result<std::optional<std::filesystem::path>> folder(std::string_view key) const {
        auto text = optional_arg<std::string>(m_call, key);
        if (!text)
            return std::unexpected(text.error());
        if (!*text)
            return std::optional<std::filesystem::path>{};
        std::filesystem::path path(**text);
        if (!path.is_absolute())
            return arg_error(m_call, key, "expected an absolute path");
        return std::optional(path);
    }

    // The settings of `new`.
    result<void> read_new(backend::tray_state& state, std::shared_ptr<page_menu_node>& menu_of) {
        auto title = optional_arg<std::string>(m_call, "title");
        auto tooltip = optional_arg<std::string>(m_call, "tooltip");
        auto visible = optional_arg<bool>(m_call, "visible");
        auto as_template = optional_arg<bool>(m_call, "icon_as_template");
        auto left_click = optional_arg<bool>(m_call, "menu_on_left_click");
        auto temp = folder("temp_dir_path");
        auto image = icon();
        auto chosen = menu();
        for (const auto* failed :
             {title ? nullptr : &title.error(), tooltip ? nullptr : &tooltip.error(),
              visible ? nullptr : &visible.error(), as_template ? nullptr : &as_template.error(),
              left_click ? nullptr : &left_click.error(), temp ? nullptr : &temp.error(),
              image ? nullptr : &image.error(), chosen ? nullptr : &chosen.error()})
            if (failed)
                return std::unexpected(*failed);
        state.title = *title;
        state.tooltip = *tooltip;
        state.visible = visible->value_or(true);
        state.icon_as_template = as_template->value_or(false);
        state.menu_on_left_click = left_click->value_or(true);
        state.temp_dir = *temp;
        state.icon = *image;
        menu_of = *chosen;
        return {};
    }

private:
    app_state& m_owner;
    page_call& m_call;
};

desk::json described(resource_id rid, const std::string& id) {
    desk::json out = desk::json::object();
    out["rid"] = rid;
    out["id"] = id;
    return out;
}

} // namespace

// Ids in use, application-wide: the desktop tells tray icons apart by them.
struct tray_plugin::registry {
    std::map<std::string, std::weak_ptr<tray_resource>, std::less<>> live;
    std::set<std::string, std::less<>> pending;
    std::uint64_t unnamed = 0; // ids made for icons the page gave none

    bool taken(std::string_view id) {
        if (pending.contains(id))
            return true;
        auto found = live.find(id);
        return found != live.end() && !found->second.expired();
    }
};

tray_plugin::tray_plugin(app_state& owner)
    : m_owner(owner)
    , m_registry(std::make_shared<registry>()) {}

tray_plugin::~tray_plugin() = default;

bool tray_plugin::handle(app&, std::string_view command, page_call& call) {
    tray_call trays(m_owner, call);
    auto& ids = *m_registry;

    if (command == "new") {
        auto id = optional_arg<std::string>(call, "id");
        if (rejected(call, id))
            return true;
        backend::tray_state state;
        std::shared_ptr<page_menu_node> menu;
        if (rejected(call, trays.read_new(state, menu)))
            return true;
        state.id = id->value_or("tray-" + std::to_string(++ids.unnamed));
        if (state.id.empty() || ids.taken(state.id)) {
            call.answer.reject("a tray icon with the id \"" + state.id + "\" already exists");
            return true;
        }
        state.window_label = call.window;
        ids.pending.insert(state.id);
        auto webview = call.webview;
        auto generation = m_owner.resources.generation(webview);
        auto answer = std::move(call.answer);
        auto weak = m_owner.weak_from_this();
        auto creating = tray_resource::with_menu(state, menu);
        m_owner.platform->create_tray(
            std::move(creating),
            [registry = m_registry, weak, webview, generation, state = std::move(state),
             menu = std::move(menu),
             answer = std::move(answer)](result<std::unique_ptr<backend::tray>> made) mutable {
                auto app = weak.lock();
                if (!app)
                    return; // the answer, dropped, tells the page
                auto& ids = *registry;
                ids.pending.erase(state.id);
                if (!made) {
                    answer.reject(made.error().message);
                    return;
                }
                if (app->ended() || app->resources.generation(webview) != generation) {
                    answer.reject("the page that asked for the tray icon " + state.id +
                                  " has gone");
                    return;
                }
                auto id = state.id;
                auto tray = std::make_shared<tray_resource>(std::move(state), std::move(menu),
                                                            std::move(*made));
                auto rid = app->resources.add(webview, tray);
                ids.live[id] = tray;
                app->menus_of_pages.add_viewer(tray);
                answer.resolve(described(rid, id));
            });
        return true;
    }

    if (command == "get_by_id" || command == "remove_by_id") {
        auto id = call.arg<std::string>("id");
        if (rejected(call, id))
            return true;
        for (const auto& [rid, object] : m_owner.resources.of_page(call.webview)) {
            auto tray = std::dynamic_pointer_cast<tray_resource>(object);
            if (!tray || tray->state.id != *id)
                continue;
            if (command == "get_by_id")
                call.answer.resolve(described(rid, *id));
            else
                answer_with(call, m_owner.resources.close(call.webview, rid));
            return true;
        }
        if (command == "get_by_id")
            call.answer.resolve(nullptr);
        else
            call.answer.reject("there is no tray icon with the id \"" + *id + "\"");
        return true;
    }

    // Every other command changes one setting of an existing icon.
    auto tray = trays.tray();
    auto change = [&](auto&& fn) {
        if (rejected(call, tray))
            return;
        auto& t = **tray;
        auto before = t.state;
        auto menu_before = t.menu;
        fn(t);
        auto applied = t.apply();
        if (!applied) {
            t.state = std::move(before);
            t.menu = std::move(menu_before);
        }
        answer_with(call, std::move(applied));
    };
    if (command == "set_icon" || command == "set_icon_with_as_template") {
        auto image = trays.icon();
        auto as_template =
            command == "set_icon" ? result<bool>(false) : call.arg<bool>("as_template");
        if (rejected(call, image) || rejected(call, as_template))
            return true;
        change([&](tray_resource& t) {
            t.state.icon = *image;
            if (command != "set_icon")
                t.state.icon_as_template = *as_template;
        });
    } else if (command == "set_icon_as_template") {
        auto as_template = call.arg<bool>("as_template");
        if (!rejected(call, as_template))
            change([&](tray_resource& t) { t.state.icon_as_template = *as_template; });
    } else if (command == "set_menu") {
        auto menu = trays.menu();
        if (!rejected(call, menu))
            change([&](tray_resource& t) { t.menu = *menu; });
    } else if (command == "set_show_menu_on_left_click") {
        auto show = call.arg<bool>("show");
        if (!rejected(call, show))
            change([&](tray_resource& t) { t.state.menu_on_left_click = *show; });
    } else if (command == "set_temp_dir_path") {
        auto path = trays.folder("path");
        if (!rejected(call, path))
            change([&](tray_resource& t) { t.state.temp_dir = *path; });
    } else if (command == "set_title" || command == "set_tooltip") {
        const char* key = command == "set_title" ? "title" : "tooltip";
        auto text = optional_arg<std::string>(call, key);
        if (!rejected(call, text))
            change([&](tray_resource& t) {
                (command == "set_title" ? t.state.title : t.state.tooltip) = *text;
            });
    } else if (command == "set_visible") {
        auto visible = call.arg<bool>("visible");
        if (!rejected(call, visible))
            change([&](tray_resource& t) { t.state.visible = *visible; });
    } else {
        return false;
    }
    return true;
}

} // namespace desk::detail
