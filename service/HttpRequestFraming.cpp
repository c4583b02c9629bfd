/*
 * Tracks where each HTTP request ends in a byte stream that arrives in arbitrary pieces, so the
 * caller can tell whether a request is still arriving or complete. `feed` walks the bytes through
 * a phase machine (Start, Header, then either a counted Body or the chunk phases and Trailer) and
 * hands each phase to a helper that advances the shared position `at`. The helpers share `_line`,
 * `_left` and `_phase`, and finish through `_complete`, which rearms for the next request, or
 * `_fail`, which makes the object bad for good.
 */
#include "service/HttpRequestFraming.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace kiv_proxy {

namespace {

// Longest Content-Length read; more digits could overflow, and no POS sends
// anything near it.
constexpr size_t kMaxLengthDigits = 18;
// Chunk sizes up to 2^60 - 1.
constexpr size_t kMaxChunkSizeDigits = 15;

// Strips only spaces and tabs; CR and LF are left for `withoutCr`.
std::string_view trim(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Folds ASCII letters only, which is all header names need.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
           });
}

// Never returns an empty vector: an empty list gives one empty item, and "a,,b" gives an empty
// middle item, so callers see stray commas.
std::vector<std::string_view> splitList(std::string_view list)
{
    std::vector<std::string_view> items;
    for (size_t start = 0;;) {
        const size_t comma = list.find(',', start);
        items.push_back(trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos)
            return items;
        start = comma + 1;
    }
}

// Digits only, with no sign or blanks; 18 digits stay below 10^18, so `value * 10` cannot wrap a
// uint64_t.
bool parseDecimal(std::string_view text, uint64_t& value)
{
    if (text.empty() || text.size() > kMaxLengthDigits)
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// 15 hex digits cap the value at 2^60 - 1, so `value * 16` cannot wrap.
bool parseHex(std::string_view text, uint64_t& value)
{
    if (text.empty() || text.size() > kMaxChunkSizeDigits)
        return false;
    value = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return true;
}

std::string_view withoutCr(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

} // namespace

// Each phase handler consumes at least one byte or ends the loop, so every pass of the loop makes
// progress; once Bad, the remaining bytes are ignored.
HttpRequestFraming::State HttpRequestFraming::feed(const unsigned char* data, size_t length)
{
    size_t at = 0;
    while (at < length && _state != State::Bad) {
        switch (_phase) {
        case Phase::Start:
            // Line ends a client sends after a request are no request.
            if (data[at] == '\r' || data[at] == '\n') {
                ++at;
                break;
            }
            // The byte is not consumed here; the Header phase reads it as the first byte of the
            // request line.
            _state = State::InRequest;
            _phase = Phase::Header;
            break;
        case Phase::Header:
            _header(data, length, at);
            break;
        case Phase::Body:
            if (_takeCounted(length, at))
                _complete();
            break;
        case Phase::ChunkLine:
            _chunkLine(data, length, at);
            break;
        case Phase::ChunkData:
            if (_takeCounted(length, at)) {
                _phase = Phase::ChunkDataEnd;
                _sawCr = false;
            }
            break;
        case Phase::ChunkDataEnd: {
            // Accepts CRLF or a bare LF; a second CR or any other byte fails.
            const unsigned char c = data[at++];
            if (c == '\r' && !_sawCr)
                _sawCr = true;
            else if (c == '\n')
                _phase = Phase::ChunkLine;
            else
                _fail("a chunk is not followed by a line end");
            break;
        }
        case Phase::Trailer:
            _trailer(data, length, at);
            break;
        }
    }
    return _state;
}

bool HttpRequestFraming::_takeCounted(size_t length, size_t& at)
{
    // For example, with `_left` = 10 and 4 bytes remaining, 4 are taken, `_left` becomes 6 and the
    // result is false.
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(_left, length - at));
    at += taken;
    _left -= taken;
    return _left == 0;
}

bool HttpRequestFraming::_header(const unsigned char* data, size_t length, size_t& at)
{
    while (at < length) {
        const char c = static_cast<char>(data[at++]);
        _line.push_back(c);
        if (_line.size() > kMaxHeaderBytes)
            return _fail("header section over " + std::to_string(kMaxHeaderBytes) + " bytes");
        if (c != '\n')
            continue;
        // The section ends with an empty line; the first byte was no line end.
        const size_t n = _line.size();
        // Matches "\n\n" or "\n\r\n" at the end; for "GET / HTTP/1.1\r\n\r\n" the last three bytes
        // are '\n', '\r', '\n'.
        if ((n >= 2 && _line[n - 2] == '\n') || (n >= 3 && _line[n - 2] == '\r' && _line[n - 3] == '\n'))
            return _endOfHeader();
    }
    return true;
}

bool HttpRequestFraming::_endOfHeader()
{
    std::vector<std::string_view> lines;
    const std::string_view section(_line);
    // The section always ends in '\n', so each `find` succeeds and the loop stops exactly at the
    // end.
    for (size_t start = 0; start < section.size();) {
        const size_t end = section.find('\n', start);
        lines.push_back(withoutCr(section.substr(start, end - start)));
        start = end + 1;
    }
    if (lines.empty() || lines.front().find(" HTTP/") == std::string_view::npos)
        return _fail("not an HTTP request line");

    bool hasLength = false;
    uint64_t contentLength = 0;
    std::vector<std::string_view> codings;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // The empty line is the one that closed the section; nothing after it belongs to the
        // header.
        if (line.empty())
            break;
        // A folded line only continues the value before it.
        if (line.front() == ' ' || line.front() == '\t')
            continue;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return _fail("a header line without a name");
        const std::string_view name = line.substr(0, colon);
        // "Content-Length : 5" would otherwise hide the body, which would
        // then pass for the next request.
        if (name.find_first_of(" \t") != std::string_view::npos)
            return _fail("a header name with a blank");
        const std::string_view value = trim(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Content-Length")) {
            for (const std::string_view item : splitList(value)) {
                uint64_t parsed = 0;
                // Repeats must agree: "5, 5" gives 5, while "5, 6" or "5," (an empty item) fails.
                if (!parseDecimal(item, parsed) || (hasLength && parsed != contentLength))
                    return _fail("an unusable Content-Length");
                hasLength = true;
                contentLength = parsed;
            }
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            for (const std::string_view item : splitList(value))
                if (!item.empty())
                    codings.push_back(item);
        }
    }
    // Transfer-Encoding decides over Content-Length; a coding other than
    // chunked last leaves the body without an end.
    if (!codings.empty()) {
        // "gzip, chunked" is accepted, and "chunked, gzip" fails.
        if (!equalsIgnoringCase(codings.back(), "chunked"))
            return _fail("a body whose end cannot be told (Transfer-Encoding without chunked last)");
        _line.clear();
        _phase = Phase::ChunkLine;
        return true;
    }
    _line.clear();
    // A request with no Content-Length also lands here and is complete as soon as its header ends.
    if (contentLength == 0) {
        _complete();
        return true;
    }
    _left = contentLength;
    _phase = Phase::Body;
    return true;
}

bool HttpRequestFraming::_chunkLine(const unsigned char* data, size_t length, size_t& at)
{
    while (at < length) {
        const char c = static_cast<char>(data[at++]);
        if (c != '\n') {
            _line.push_back(c);
            if (_line.size() > kMaxChunkLineBytes)
                return _fail("a chunk-size line over " + std::to_string(kMaxChunkLineBytes) + " bytes");
            continue;
        }
        std::string_view line = withoutCr(_line);
        // Chunk extensions after ';' are dropped; "1A;x=y\r\n" gives size 26.
        line = trim(line.substr(0, line.find(';')));
        uint64_t size = 0;
        if (!parseHex(line, size))
            return _fail("an unusable chunk size");
        _line.clear();
        // The zero-size chunk is the last one; a trailer section follows before the request ends.
        if (size == 0) {
            _trailerBytes = 0;
            _phase = Phase::Trailer;
        } else {
            _left = size;
            _phase = Phase::ChunkData;
        }
        return true;
    }
    return true;
}

bool HttpRequestFraming::_trailer(const unsigned char* data, size_t length, size_t& at)
{
    while (at < length) {
        const char c = static_cast<char>(data[at++]);
        // CR and LF count toward the cap as well, and the count starts afresh for each trailer.
        if (++_trailerBytes > kMaxHeaderBytes)
            return _fail("trailer section over " + std::to_string(kMaxHeaderBytes) + " bytes");
        if (c != '\n') {
            // Only whether the line is empty matters.
            if (c != '\r')
                _line.assign(1, c);
            continue;
        }
        if (_line.empty()) {
            _complete();
            return true;
        }
        _line.clear();
    }
    return true;
}

void HttpRequestFraming::_complete()
{
    // The count includes requests completed inside a single `feed` call, so one call may complete
    // several.
    ++_completed;
    _line.clear();
    _phase = Phase::Start;
    _state = State::BetweenRequests;
}

bool HttpRequestFraming::_fail(std::string reason)
{
    _state = State::Bad;
    _error = std::move(reason);
    _line.clear();
    // The object stays Bad for good, so the buffer's memory is released as well as emptied.
    _line.shrink_to_fit();
    return false;
}

} // namespace kiv_proxy
