#include "desk/util/brotli.hpp"

#include <algorithm>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <memory>
#include <string>

namespace desk::util {
namespace {

struct decoder_deleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

} // namespace

result<bytes> brotli_decode(byte_view stream) {
    std::unique_ptr<BrotliDecoderState, decoder_deleter> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state)
        return fail("brotli: cannot create a decoder");

    // Text compresses three- to tenfold, so the first size (the input's) is always too small for
    // real files; doubling keeps the number of reallocations logarithmic in the output.
    bytes out(std::max<std::size_t>(stream.size(), 64));
    std::size_t produced = 0;
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    for (;;) {
        std::size_t available_out = out.size() - produced;
        std::uint8_t* next_out = out.data() + produced;
        const BrotliDecoderResult status = BrotliDecoderDecompressStream(
            state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        produced = out.size() - available_out;
        switch (status) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (available_in != 0)
                return fail("brotli: " + std::to_string(available_in) +
                            " bytes after the end of the stream");
            out.resize(produced);
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            if (out.size() > out.max_size() / 2)
                return fail("brotli: output too large");
            out.resize(out.size() * 2);
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            return fail("brotli: truncated stream");
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return fail(std::string("brotli: corrupt stream (") +
                        BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())) + ")");
        }
    }
}

result<bytes> brotli_encode(byte_view data, int quality) {
    if (quality < BROTLI_MIN_QUALITY || quality > BROTLI_MAX_QUALITY)
        return fail("brotli: quality " + std::to_string(quality) + " is outside " +
                    std::to_string(BROTLI_MIN_QUALITY) + ".." + std::to_string(BROTLI_MAX_QUALITY));
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0)
        return fail("brotli: input too large");
    bytes out(size);
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               data.data(), &size, out.data()))
        return fail("brotli: encoding failed");
    out.resize(size);
    return out;
}

} // namespace desk::util
