#include "desk/plugins/handover.hpp"

namespace desk::plugins::handover {

namespace {

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

void put_text(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Reads from the front of a body; every read fails once the body runs short.
class reader {
public:
    explicit reader(std::string_view body)
        : m_rest(body) {}

    std::optional<std::uint32_t> u32() {
        if (m_rest.size() < 4) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = (value << 8) | static_cast<unsigned char>(m_rest[i]);
        }
        m_rest.remove_prefix(4);
        return value;
    }

    std::optional<std::string> text() {
        auto length = u32();
        if (!length || *length > m_rest.size()) {
            return std::nullopt;
        }
        auto bytes = m_rest.substr(0, *length);
        if (bytes.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        m_rest.remove_prefix(*length);
        return std::string(bytes);
    }

    bool at_end() const { return m_rest.empty(); }

private:
    std::string_view m_rest;
};

bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

} // namespace

result<std::string> encode(const launch& launch) {
    if (launch.args.size() > max_arguments) {
        return fail("cannot hand over " + std::to_string(launch.args.size()) +
                    " arguments: at most " + std::to_string(max_arguments) + " fit");
    }
    std::size_t size = 4 + 4 + launch.cwd.size();
    for (const auto& arg : launch.args) {
        size += 4 + arg.size();
        if (holds_nul(arg)) {
            return fail("cannot hand over an argument that holds a NUL byte");
        }
    }
    if (holds_nul(launch.cwd)) {
        return fail("cannot hand over a working directory that holds a NUL byte");
    }
    if (size > max_message) {
        return fail("cannot hand over " + std::to_string(size) + " bytes of arguments: at most " +
                    std::to_string(max_message) + " fit");
    }
    std::string message;
    message.reserve(length_prefix + size);
    put_u32(message, static_cast<std::uint32_t>(size));
    put_u32(message, static_cast<std::uint32_t>(launch.args.size()));
    for (const auto& arg : launch.args) {
        put_text(message, arg);
    }
    put_text(message, launch.cwd);
    return message;
}

std::uint32_t decode_length(const char (&prefix)[length_prefix]) {
    reader read(std::string_view(prefix, length_prefix));
    return *read.u32();
}

std::optional<launch> decode(std::string_view body) {
    reader read(body);
    auto count = read.u32();
    if (!count || *count > max_arguments) {
        return std::nullopt;
    }
    launch result;
    result.args.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto arg = read.text();
        if (!arg) {
            return std::nullopt;
        }
        result.args.push_back(std::move(*arg));
    }
    auto cwd = read.text();
    if (!cwd || !read.at_end()) {
        return std::nullopt;
    }
    result.cwd = std::move(*cwd);
    return result;
}

} // namespace desk::plugins::handover
