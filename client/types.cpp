#include "client/types.hpp"

template desk::result<quorin_client::types::User>
desk::util::json::decode<quorin_client::types::User>(const desk::util::json::value&);
template desk::result<quorin_client::types::Workspace>
desk::util::json::decode<quorin_client::types::Workspace>(const desk::util::json::value&);
template desk::result<quorin_client::types::Session>
desk::util::json::decode<quorin_client::types::Session>(const desk::util::json::value&);
