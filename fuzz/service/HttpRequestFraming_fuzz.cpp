// Feeds arbitrary bytes, as a POS connection could bring them, to the request
// framing whole, cut into pieces the input itself chooses, and byte by byte:
// it never crashes, and where requests end does not depend on the cuts.
#include <cstdint>
#include <cstdlib>

#include "service/HttpRequestFraming.h"

using kiv_proxy::HttpRequestFraming;

namespace {

// Piece lengths of 1 to 97 bytes, drawn from a generator the input seeds.
struct Cuts {
    explicit Cuts(const uint8_t* data, size_t size) : state(1469598103934665603ULL)
    {
        for (size_t i = 0; i < size; ++i)
            state = (state ^ data[i]) * 1099511628211ULL;
        state |= 1;
    }
    size_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return 1 + static_cast<size_t>(state % 97);
    }
    uint64_t state;
};

void expectSame(const HttpRequestFraming& a, const HttpRequestFraming& b)
{
    if (a.state() != b.state() || a.completed() != b.completed() || a.error() != b.error())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HttpRequestFraming whole;
    whole.feed(data, size);

    HttpRequestFraming pieces;
    Cuts cuts(data, size);
    uint64_t completed = 0;
    for (size_t at = 0; at < size;) {
        const size_t n = std::min(cuts.next(), size - at);
        const auto before = pieces.state();
        pieces.feed(data + at, n);
        // Completions only add up, and a bad stream stays bad.
        if (pieces.completed() < completed || (before == HttpRequestFraming::State::Bad &&
                                               pieces.state() != HttpRequestFraming::State::Bad))
            std::abort();
        completed = pieces.completed();
        at += n;
    }
    expectSame(whole, pieces);

    HttpRequestFraming bytes;
    for (size_t i = 0; i < size; ++i)
        bytes.feed(data + i, 1);
    expectSame(whole, bytes);

    // Each request ends with an empty line after its header: two line feeds of its own.
    size_t lineFeeds = 0;
    for (size_t i = 0; i < size; ++i)
        lineFeeds += data[i] == '\n' ? 1 : 0;
    if (whole.completed() * 2 > lineFeeds)
        std::abort();
    return 0;
}
