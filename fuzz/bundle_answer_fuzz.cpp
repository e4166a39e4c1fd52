// Arbitrary bodies of the update service's web-bundle endpoint: reading the answer must give a
// record or the decoding error, and a manifest's version must always give a file name that stays
// inside the web-bundle folder.
#include "shell/bundle.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace bundle = quorin_shell::bundle;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto answer = bundle::parse_answer(input);
    if (!answer) {
        if (answer.error().message != "error decoding response body")
            std::abort();
        return 0;
    }
    if (const auto* manifest = std::get_if<bundle::Manifest>(&*answer)) {
        const std::string name = bundle::bundle_file_name(manifest->version);
        if (name.find('/') != name.npos || name.find("..") != name.npos || !name.ends_with(".zip"))
            std::abort();
    }
    return 0;
}
