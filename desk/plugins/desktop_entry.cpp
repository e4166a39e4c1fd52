/*
 * Writes and reads values of the Desktop Entry format. string_value checks each UTF-8 sequence
 * with utf8_sequence_length and escapes what the format cannot carry literally. exec_value quotes
 * a program path when needed, then passes it through string_value as a second layer of escaping.
 * render joins values that are already escaped under one group header. find_value scans text line
 * by line with trim to read a key back.
 */
#include "desk/plugins/desktop_entry.hpp"

#include <algorithm>

namespace desk::plugins::desktop_entry {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text) {
    // Bytes are read as unsigned so the 0x80 and mask tests below hold whether char is signed or
    // not; the caller never passes empty text.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    // Lead byte 110xxxxx starts two bytes, 1110xxxx three, and 11110xxx four; a stray continuation
    // byte or 0xF8 and above yields 0.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused rather than read past the end.
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        // Example "é" (C3 A9): code starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at
        // least 0x80, so the length is 2; the overlong C0 80 gives 0 and is refused.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Characters a path may hold and still be written bare. Launchers that split the Exec line on
// blanks and read no quotes (xdg-open without a desktop session is one) start such a path
// correctly only when it is written bare; anything else is quoted as the format requires.
bool plain_path_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' ||
           c == '@';
}

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    // The end also drops '\r', so lines with a CRLF ending compare like plain ones.
    auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

result<std::string> string_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8_sequence_length(text.substr(i));
        if (length == 0) {
            return fail("desktop entry value is not valid UTF-8");
        }
        char c = text[i];
        // Only a space at index 0 or at the very last byte becomes "\s"; for example " a b "
        // becomes "\sa b\s".
        bool at_end = i == 0 || i + 1 == text.size();
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case ' ':
            out += at_end ? "\\s" : " ";
            break;
        default:
            // Only lead bytes reach this test; bytes of 0x80 and above pass the cast and are
            // copied with their whole sequence.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                return fail("desktop entry value holds the control character " +
                            std::to_string(static_cast<unsigned char>(c)));
            }
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

result<std::string> exec_value(std::string_view program, std::string_view field_codes) {
    if (program.empty() || program.front() != '/') {
        return fail("program path \"" + std::string(program) + "\" is not absolute");
    }
    std::string written;
    // Example: "/opt/x$y" fails the bare test and is written as "/opt/x\$y" inside double quotes;
    // string_value then doubles that backslash.
    if (std::ranges::all_of(program, plain_path_character)) {
        written = program;
    } else {
        written = "\"";
        for (char c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                written += '\\';
            }
            written += c;
            // "%" is doubled so that no character of the path is read as a field code.
            if (c == '%') {
                written += '%';
            }
        }
        written += '"';
    }
    auto value = string_value(written);
    if (!value) {
        return fail("program path cannot be written to a desktop entry: " + value.error().message);
    }
    // The field codes are appended as given, without escaping.
    if (!field_codes.empty()) {
        *value += ' ';
        value->append(field_codes);
    }
    return value;
}

std::string render(std::initializer_list<key_value> keys) {
    return render(std::span<const key_value>(keys.begin(), keys.size()));
}

std::string render(std::span<const key_value> keys) {
    std::string text = "[Desktop Entry]\n";
    for (const auto& [key, value] : keys) {
        text.append(key).append("=").append(value).append("\n");
    }
    return text;
}

std::optional<std::string> find_value(std::string_view text, std::string_view key) {
    bool in_main_group = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        // A last line with no newline is still read, and the loop then ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // Any other group header stops matching until "[Desktop Entry]" appears again.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        auto equals = line.find('=');
        if (!in_main_group || equals == std::string_view::npos ||
            trim(line.substr(0, equals)) != key) {
            continue;
        }
        return std::string(trim(line.substr(equals + 1)));
    }
    return std::nullopt;
}

} // namespace desk::plugins::desktop_entry
