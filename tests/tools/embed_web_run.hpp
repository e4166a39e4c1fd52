#pragma once

// Runs embed-web (the path comes from EMBED_WEB) on a folder and reads back the table of the C++
// source it generated, so that tests see the bytes a program built from it would hold.

#include "desk/util/brotli.hpp"
#include "desk/util/bytes.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <vector>

namespace embed_web_testing {

// One entry of a generated table: the key and its stored (compressed) stream.
struct entry {
    std::string key;
    std::string stream;
};

struct outcome {
    int status = -1;
    std::vector<entry> table; // in table order; empty when the run failed
};

// The bytes of the literal that starts at `at` (a '"'), adjacent literals joined, up to its "sv";
// `at` ends after it. The generator writes printable characters as they are and escapes '"',
// '\\' and '?' with a backslash and every other byte as three octal digits.
inline std::string read_literal(std::string_view text, std::size_t& at) {
    std::string out;
    while (at < text.size() && text[at] == '"') {
        ++at;
        while (at < text.size() && text[at] != '"') {
            if (text[at] != '\\') {
                out += text[at++];
            } else if (text[at + 1] >= '0' && text[at + 1] <= '7') {
                out += static_cast<char>((text[at + 1] - '0') * 64 + (text[at + 2] - '0') * 8 +
                                         (text[at + 3] - '0'));
                at += 4;
            } else {
                out += text[at + 1];
                at += 2;
            }
        }
        ++at;
        while (at < text.size() && (text[at] == '\n' || text[at] == ' '))
            ++at;
    }
    at += 2; // "sv"
    return out;
}

// The table of a generated source: each stream literal, then each {key, stream_N} row.
inline std::vector<entry> read_table(std::string_view text) {
    std::map<std::string, std::string> streams;
    constexpr std::string_view stream_mark = "constexpr std::string_view ";
    for (auto at = text.find(stream_mark); at != text.npos; at = text.find(stream_mark, at)) {
        at += stream_mark.size();
        const auto name_end = text.find(" = ", at);
        std::string name(text.substr(at, name_end - at));
        at = name_end + 3;
        streams[name] = read_literal(text, at);
    }
    std::vector<entry> table;
    constexpr std::string_view row_mark = "\n    {\"";
    for (auto at = text.find(row_mark); at != text.npos; at = text.find(row_mark, at)) {
        at += row_mark.size() - 1;
        std::string key = read_literal(text, at);
        at += 2; // ", "
        const auto name_end = text.find('}', at);
        table.push_back({std::move(key), streams[std::string(text.substr(at, name_end - at))]});
        at = name_end;
    }
    return table;
}

// The decoded file of `key`; none when the table has no such entry or its stream is corrupt.
inline std::optional<std::string> file_of(const std::vector<entry>& table, std::string_view key) {
    for (const entry& e : table) {
        if (e.key != key)
            continue;
        auto decoded = desk::util::brotli_decode(desk::util::as_bytes(e.stream));
        if (!decoded)
            return std::nullopt;
        return std::string(desk::util::as_text(*decoded));
    }
    return std::nullopt;
}

// Runs embed-web on `folder` with the stamp argument when given and SOURCE_DATE_EPOCH set to
// `epoch` (unset when none), writing `output`.
inline outcome run(const std::filesystem::path& folder, const std::filesystem::path& output,
                   std::optional<std::string> stamp, std::optional<std::string> epoch) {
    std::filesystem::remove(output);
    std::string command =
        epoch ? "SOURCE_DATE_EPOCH='" + *epoch + "' " : "unset SOURCE_DATE_EPOCH; ";
    command += std::string("'") + EMBED_WEB + "' '" + folder.string() + "' '" + output.string() +
               "' test::files";
    if (stamp)
        command += " '" + *stamp + "'";
    command += " 2>/dev/null";
    const int status = std::system(command.c_str());
    outcome result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(output, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (result.status == 0)
        result.table = read_table(text);
    return result;
}

// The version that the version file of a successful run names ("" when there is none).
inline std::string version_of(const outcome& run) {
    const auto file = file_of(run.table, "/desktop-bundle.json");
    constexpr std::string_view prefix = R"({"version":")";
    if (!file || !file->starts_with(prefix) || !file->ends_with("\"}"))
        return "";
    return file->substr(prefix.size(), file->size() - prefix.size() - 2);
}

} // namespace embed_web_testing
