#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv_proxy {

// Follows the HTTP requests in a POS connection's byte stream, cut wherever
// the socket cut it, only to tell where each request ends: the cashier
// channel gives a request that is still arriving little time between chunks,
// and one that is complete all the time its answer needs. Nothing is kept
// but the header section being read, and that is capped.
//
// A request ends after its header section's empty line plus Content-Length
// bytes of body (none without it), or, with Transfer-Encoding chunked, after
// the last chunk and its trailer. Bytes after it start the next request;
// empty lines between requests are skipped.
class HttpRequestFraming {
public:
    // Header section (or trailer) bytes past this make the request bad.
    static constexpr size_t kMaxHeaderBytes = 64 * 1024;
    // A chunk-size line past this makes the request bad.
    static constexpr size_t kMaxChunkLineBytes = 1024;

    enum class State {
        BetweenRequests, // no byte of a request pending
        InRequest,       // a request has begun and is not complete yet
        Bad,             // no end can be found any more; final
    };

    // Takes the next bytes of the stream; the state after them.
    State feed(const unsigned char* data, size_t length);
    State state() const { return _state; }
    // Requests completed so far.
    uint64_t completed() const { return _completed; }
    // Why the stream is bad; empty otherwise.
    const std::string& error() const { return _error; }

private:
    enum class Phase { Start, Header, Body, ChunkLine, ChunkData, ChunkDataEnd, Trailer };

    // Each takes bytes from data[*at...] and returns false once the stream is bad.
    // Skips body or chunk bytes up to `_left`; true once none is left.
    bool _takeCounted(size_t length, size_t& at);
    bool _header(const unsigned char* data, size_t length, size_t& at);
    bool _endOfHeader();
    bool _chunkLine(const unsigned char* data, size_t length, size_t& at);
    bool _trailer(const unsigned char* data, size_t length, size_t& at);
    void _complete();
    bool _fail(std::string reason);

    State _state = State::BetweenRequests;
    Phase _phase = Phase::Start;
    uint64_t _completed = 0;
    std::string _error;
    std::string _line;      // the header section, a chunk line or a trailer line read so far
    size_t _trailerBytes = 0;
    uint64_t _left = 0;     // body or chunk bytes still to come
    bool _sawCr = false;    // in ChunkDataEnd: the CR after a chunk's data was seen
};

} // namespace kiv_proxy
