// embed-web: compresses a folder of web files into C++ source for desk::embedded_assets.
//
//     embed-web <folder> <output.cpp> <function> [<stamp>]
//
// Every regular file below <folder> becomes one entry keyed "/" + its path relative to the
// folder. Each distinct content is compressed once with Brotli at maximum quality; files with
// identical bytes share one stream. The output defines
//
//     std::span<const desk::embedded_asset> <function>();
//
// (<function> may be qualified with namespaces) over a table sorted by key in byte order.
//
// The copy's version file "/desktop-bundle.json" is the web build's own when the folder holds
// one: it is embedded as it is, and <stamp> is not used. Otherwise one is made,
// {"version":"<stamp>-<hash>"}, where <hash> is the first 12 lower-case hex digits of a SHA-256
// over every key and content, so that any change of the files gives another version, and <stamp>
// is YYYYMMDD-HHMMSS in UTC: the argument when given, else the time that SOURCE_DATE_EPOCH gives
// (seconds since 1970, for reproducible builds), else the time of the run. Versions are ordered
// by that date-time, so a later build of the files gives a newer built-in copy.
//
// Streams are written as string literals with octal escapes: GCC reads those at lexer speed,
// where a braced byte array of the same size costs minutes and gigabytes.
#include "desk/util/brotli.hpp"
#include "desk/util/crypto.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using desk::util::as_bytes;

namespace {

constexpr std::string_view version_key = "/desktop-bundle.json";

struct web_file {
    std::string key;
    std::string content;
};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "embed-web: %s\n", message.c_str());
    std::exit(1);
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof())
        die("cannot read " + path.string());
    return content;
}

// Every regular file below `folder`, sorted by key in byte order.
std::vector<web_file> collect(const fs::path& folder) {
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, error);
    if (error)
        die("cannot read the folder " + folder.string() + ": " + error.message());
    std::vector<web_file> files;
    for (const fs::directory_entry& entry : walk) {
        if (!entry.is_regular_file())
            continue;
        files.push_back(
            {"/" + entry.path().lexically_relative(folder).generic_string(), read_whole(entry)});
    }
    // std::string orders through char_traits<char>, i.e. by unsigned bytes, as the provider's
    // lookup expects.
    std::ranges::sort(files, {}, &web_file::key);
    return files;
}

bool valid_stamp(std::string_view stamp) {
    if (stamp.size() != 15 || stamp[8] != '-')
        return false;
    for (std::size_t i = 0; i < stamp.size(); ++i)
        if (i != 8 && (stamp[i] < '0' || stamp[i] > '9'))
            return false;
    return true;
}

// The stamp of a build without a stamp argument: SOURCE_DATE_EPOCH when set, which must then be
// a whole number of seconds (a malformed value stops the build rather than being replaced by the
// clock, which would make a build meant to be reproducible quietly differ), else the clock.
std::string build_stamp() {
    using namespace std::chrono;
    sys_seconds when = floor<seconds>(system_clock::now());
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
        const std::string_view text = epoch;
        long long seconds_since = 0;
        const auto [end, error] =
            std::from_chars(text.data(), text.data() + text.size(), seconds_since);
        if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
            seconds_since < 0)
            die("SOURCE_DATE_EPOCH \"" + std::string(text) + "\" is not a number of seconds");
        // A stamp has four digits of year. Far later times would also wrap round the calendar's
        // year and give a stamp that looks right.
        constexpr sys_seconds last_second = sys_days(year(9999) / December / 31) + days(1) - 1s;
        if (seconds_since > last_second.time_since_epoch().count())
            die("SOURCE_DATE_EPOCH \"" + std::string(text) + "\" is after the year 9999");
        when = sys_seconds(seconds(seconds_since));
    }
    const auto day = floor<days>(when);
    const year_month_day date(day);
    const hh_mm_ss time(when - day);
    // Room for any values of the arguments' types, not only for the fields' ranges, so that the
    // text is never cut short.
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02u%02u-%02lld%02lld%02lld", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()),
                  static_cast<long long>(time.hours().count()),
                  static_cast<long long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    if (!valid_stamp(text))
        die("the build time " + std::string(text) + " does not fit YYYYMMDD-HHMMSS");
    return text;
}

std::string version_of(const std::vector<web_file>& files, std::string_view stamp) {
    // Each key and content is preceded by its length, so that no two different sets of files
    // give the same hashed text.
    desk::util::sha256_hasher hasher;
    for (const web_file& file : files) {
        for (std::string_view part : {std::string_view(file.key), std::string_view(file.content)}) {
            hasher.update(as_bytes(std::to_string(part.size()) + ":"));
            hasher.update(as_bytes(part));
        }
    }
    return std::string(stamp) + "-" + desk::util::to_hex(hasher.finish()).substr(0, 12);
}

// `data` as a C++ string literal. Octal escapes always take three digits, so a digit that follows
// one cannot join it. "?" is escaped too: trigraphs are gone since C++17, but GCC still warns
// about "??>" and its kind under -Wall.
void write_literal(std::ostream& out, std::string_view data) {
    constexpr std::size_t line_width = 100;
    std::size_t column = 0;
    out << '"';
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        if (column >= line_width) {
            out << "\"\n    \"";
            column = 0;
        }
        if (byte == '"' || byte == '\\' || byte == '?') {
            out << '\\' << c;
            column += 2;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out << c;
            column += 1;
        } else {
            const char digits[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                                   static_cast<char>('0' + ((byte >> 3) & 7)),
                                   static_cast<char>('0' + (byte & 7))};
            out.write(digits, sizeof digits);
            column += 4;
        }
    }
    out << "\"sv";
}

std::string generate(const std::vector<web_file>& files, std::string_view function) {
    std::ostringstream out;
    out << "// Generated by embed-web. Do not edit.\n"
           "#include \"desk/core/embedded_assets.hpp\"\n\n"
           "#include <array>\n#include <span>\n#include <string_view>\n\n"
           "namespace {\n\nusing namespace std::string_view_literals;\n\n";

    std::map<std::string_view, std::size_t> stream_of; // content -> stream number
    std::vector<std::size_t> entry_stream;
    for (const web_file& file : files) {
        const auto [found, added] = stream_of.try_emplace(file.content, stream_of.size());
        entry_stream.push_back(found->second);
        if (!added)
            continue;
        auto stream =
            desk::util::brotli_encode(as_bytes(file.content), desk::util::brotli_max_quality);
        if (!stream)
            die(file.key + ": " + stream.error().message);
        out << "constexpr std::string_view stream_" << found->second << " = ";
        write_literal(out, desk::util::as_text(*stream));
        out << ";\n\n";
    }

    out << "constexpr std::array<desk::embedded_asset, " << files.size() << "> table{{\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    {";
        write_literal(out, files[i].key);
        out << ", stream_" << entry_stream[i] << "},\n";
    }
    out << "}};\n\n} // namespace\n\n";

    const auto split = function.rfind("::");
    const std::string_view name = split == function.npos ? function : function.substr(split + 2);
    if (split != function.npos)
        out << "namespace " << function.substr(0, split) << " {\n\n";
    out << "std::span<const desk::embedded_asset> " << name << "() {\n"
        << "    return table;\n}\n";
    if (split != function.npos)
        out << "\n} // namespace " << function.substr(0, split) << "\n";
    return std::move(out).str();
}

// Replaces `path` only once the whole text is written, so that an interrupted run leaves no
// half file that a later build would take as up to date.
void write_output(const fs::path& path, const std::string& text) {
    const fs::path partial = path.string() + ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out)
            die("cannot write " + partial.string());
    }
    std::error_code error;
    fs::rename(partial, path, error);
    if (error)
        die("cannot rename " + partial.string() + " to " + path.string() + ": " + error.message());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: embed-web <folder> <output.cpp> <function> [<stamp>]\n");
        return 2;
    }
    const fs::path folder = argv[1];
    const fs::path output = argv[2];
    const std::string_view function = argv[3];
    const std::optional<std::string_view> stamp =
        argc == 5 ? std::optional<std::string_view>(argv[4]) : std::nullopt;
    if (stamp && !valid_stamp(*stamp))
        die("the stamp \"" + std::string(*stamp) + "\" is not of the form YYYYMMDD-HHMMSS");

    std::vector<web_file> files = collect(folder);
    if (!std::ranges::binary_search(files, version_key, {}, &web_file::key)) {
        const std::string version = version_of(files, stamp ? std::string(*stamp) : build_stamp());
        web_file version_file{std::string(version_key), "{\"version\":\"" + version + "\"}"};
        files.insert(std::ranges::upper_bound(files, version_file.key, {}, &web_file::key),
                     std::move(version_file));
    }

    write_output(output, generate(files, function));
    return 0;
}
