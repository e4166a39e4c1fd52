#pragma once

#include "desk/core/bridge.hpp"
#include "desk/core/detail/resources.hpp"
#include "desk/core/plugin.hpp"
#include "desk/util/image.hpp"

#include <memory>

// The framework's command groups for objects a page makes: "resources" (closing any of them),
// "image", "menu" and "tray". Their wire formats are described where they are implemented
// (resources.cpp, image_commands.cpp, menu_commands.cpp, tray_commands.cpp).
namespace desk::detail {

class app_state;

// An image a page made: immutable once made, shared by the menus and tray icons that show it.
class image_resource final : public resource {
public:
    explicit image_resource(std::shared_ptr<const util::rgba_image> image)
        : image(std::move(image)) {}
    [[nodiscard]] std::string_view kind_name() const override { return "an image"; }

    const std::shared_ptr<const util::rgba_image> image;
};

// The image a page made whose rid is the call's member `key`, or none when the member is absent
// or null. A rid that is not one of the page's images is an error.
[[nodiscard]] result<std::shared_ptr<const util::rgba_image>>
image_arg(resource_table& table, const page_call& call, std::string_view key);

// "resources": close.
class resources_plugin final : public plugin {
public:
    explicit resources_plugin(resource_table& table)
        : m_table(table) {}
    [[nodiscard]] std::string_view name() const override { return "resources"; }
    bool handle(app& a, std::string_view command, page_call& call) override;

private:
    resource_table& m_table;
};

// "image": new, from_bytes, from_path, rgba, size.
class image_plugin final : public plugin {
public:
    explicit image_plugin(resource_table& table)
        : m_table(table) {}
    [[nodiscard]] std::string_view name() const override { return "image"; }
    bool handle(app& a, std::string_view command, page_call& call) override;

private:
    resource_table& m_table;
};

// "menu": the 22 commands of page-made menus.
class menu_plugin final : public plugin {
public:
    explicit menu_plugin(app_state& owner)
        : m_owner(owner) {}
    [[nodiscard]] std::string_view name() const override { return "menu"; }
    bool handle(app& a, std::string_view command, page_call& call) override;

private:
    app_state& m_owner;
};

// "tray": the 12 commands of status-area icons.
class tray_plugin final : public plugin {
public:
    explicit tray_plugin(app_state& owner);
    ~tray_plugin() override;
    [[nodiscard]] std::string_view name() const override { return "tray"; }
    bool handle(app& a, std::string_view command, page_call& call) override;

    struct registry; // the ids in use; shared with icons still being created

private:
    app_state& m_owner;
    std::shared_ptr<registry> m_registry;
};

} // namespace desk::detail
