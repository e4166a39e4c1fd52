#pragma once

// The records the service API answers with. They are read by the strict record rules of
// desk/util/json_record.hpp: unknown keys are ignored, optional fields may be absent or null, a
// missing required field, a repeated key or a value of the wrong type makes the whole text
// unreadable, and an array of every field in declaration order reads like the object.

#include "desk/util/json_record.hpp"

#include <optional>
#include <string>

namespace quorin_client::types {

struct User {
    std::string id;
    std::string email;
    std::string name;
    std::string role;
    std::optional<std::string> title;
    std::optional<std::string> avatar_url;

    friend bool operator==(const User&, const User&) = default;
};

struct Workspace {
    std::string id;
    std::string name;
    std::optional<std::string> kind;

    friend bool operator==(const Workspace&, const Workspace&) = default;
};

// The answer of the hand-off exchange. Only the token is used; the user and the workspace must
// still be present and well-formed for the answer to be read.
struct Session {
    std::string token;
    User user;
    Workspace workspace;

    friend bool operator==(const Session&, const Session&) = default;
};

constexpr auto json_record(desk::util::json::tag<User>) {
    namespace json = desk::util::json;
    return json::record<User>("User", json::field("id", &User::id),
                              json::field("email", &User::email), json::field("name", &User::name),
                              json::field("role", &User::role), json::field("title", &User::title),
                              json::field("avatar_url", &User::avatar_url));
}

constexpr auto json_record(desk::util::json::tag<Workspace>) {
    namespace json = desk::util::json;
    return json::record<Workspace>("Workspace", json::field("id", &Workspace::id),
                                   json::field("name", &Workspace::name),
                                   json::field("kind", &Workspace::kind));
}

constexpr auto json_record(desk::util::json::tag<Session>) {
    namespace json = desk::util::json;
    return json::record<Session>("Session", json::field("token", &Session::token),
                                 json::field("user", &Session::user),
                                 json::field("workspace", &Session::workspace));
}

} // namespace quorin_client::types

// The readers are instantiated once, in types.cpp.
extern template desk::result<quorin_client::types::User>
desk::util::json::decode<quorin_client::types::User>(const desk::util::json::value&);
extern template desk::result<quorin_client::types::Workspace>
desk::util::json::decode<quorin_client::types::Workspace>(const desk::util::json::value&);
extern template desk::result<quorin_client::types::Session>
desk::util::json::decode<quorin_client::types::Session>(const desk::util::json::value&);
