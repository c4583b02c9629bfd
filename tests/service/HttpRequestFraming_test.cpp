/*
 * Checks that HttpRequestFraming, fed one HTTP stream in any split, reports where requests end. It
 * reports two things: the state after the last feed and the count of completed requests.
 * feedInPieces drives a single framer through the pieces and collects both results into a Fed. The
 * first test runs every case under four cuttings, all of which must agree. The cases cover
 * Content-Length bodies, chunked bodies, pipelined requests, malformed headers and the header size
 * cap. The second test checks that a Bad stream stays Bad and keeps its reason.
 */
#include "service/HttpRequestFraming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kiv_proxy::HttpRequestFraming;
using State = HttpRequestFraming::State;

namespace {

// What the plug-in sends for a sale, as Qt's HTTP client writes it.
const std::string kBody = R"({"request":{"operation":"sale","currency":"643","amount":"1500",)"
                          R"("uid":"0b3f4c7e-2d6a-4f7e-9a51-0c8d7e6f5a41","receiptFormat":"utf8","receiptWidth":"32"}})";
// The Content-Length is computed from kBody, so header and body agree to the byte. Cutting the
// last byte off kSale therefore leaves exactly one body byte missing.
const std::string kSale = "POST /api/1/ecr/transaction HTTP/1.1\r\nHost: 127.0.0.1:10500\r\n"
                          "Content-Type: application/json\r\nConnection: close\r\nContent-Length: "
                          + std::to_string(kBody.size()) + "\r\nAccept-Encoding: gzip, deflate\r\n"
                          "User-Agent: Mozilla/5.0\r\n\r\n" + kBody;
// The codings end in "Chunked" in mixed case, so chunked is recognised as the last coding
// regardless of case. Sizes are hex: "5;ext=1" frames "hello" past its extension, and "10" frames
// the 16 bytes "0123456789abcdef". The zero chunk, one trailer line and an empty line end the
// request.
const std::string kChunked = "POST /t HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
                             "5;ext=1\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\nX-Trailer: 1\r\n\r\n";

// The state returned by the final feed, paired with the framer's completed() count at that point.
struct Fed {
    State state;
    uint64_t completed;
};

// Cuts are absolute offsets into the stream and must not decrease. Each cut is clamped to the
// stream size, so a cut past the end yields an empty piece rather than reading beyond the data.
Fed feedInPieces(const std::string& stream, const std::vector<size_t>& cuts)
{
    HttpRequestFraming framing;
    size_t from = 0;
    for (size_t cut : cuts) {
        cut = std::min(cut, stream.size());
        framing.feed(reinterpret_cast<const unsigned char*>(stream.data()) + from, cut - from);
        from = cut;
    }
    // Whatever follows the last cut goes in one final feed. Only this feed's state is reported, so
    // the verdict is the one after all bytes.
    const State state =
        framing.feed(reinterpret_cast<const unsigned char*>(stream.data()) + from, stream.size() - from);
    return {state, framing.completed()};
}

} // namespace

TEST(HttpRequestFraming, TellsWhereRequestsEndWhereverTheStreamIsCut)
{
    struct Case {
        const char* name;
        std::string stream;
        State state;
        uint64_t completed;
    };
    // In "header just under the cap" the header is 16 bytes of request line, 3 of "X: ",
    // kMaxHeaderBytes - 25 letters and 4 of line ends. That totals kMaxHeaderBytes - 2. The case
    // over the cap exceeds the limit before any empty line arrives.
    const Case cases[] = {
        {"a sale of the plug-in", kSale, State::BetweenRequests, 1},
        {"its body one byte short", kSale.substr(0, kSale.size() - 1), State::InRequest, 0},
        {"its header without the empty line", kSale.substr(0, kSale.find("\r\n\r\n") + 2), State::InRequest, 0},
        {"no Content-Length: no body", "GET /status HTTP/1.1\r\nHost: x\r\n\r\n", State::BetweenRequests, 1},
        {"bare line feeds", "GET / HTTP/1.0\nA: b\n\n", State::BetweenRequests, 1},
        {"two requests, then part of a third", kSale + "\r\n" + kSale + "POST", State::InRequest, 2},
        {"chunked, trailer and all", kChunked, State::BetweenRequests, 1},
        {"chunked without its last chunk", kChunked.substr(0, kChunked.find("0\r\n")), State::InRequest, 0},
        {"chunked wins over Content-Length", "POST / HTTP/1.1\r\nContent-Length: 100\r\nTransfer-Encoding: chunked"
                                             "\r\n\r\n1\r\nx\r\n0\r\n\r\n", State::BetweenRequests, 1},
        {"repeated equal Content-Length", "POST / HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nab", State::BetweenRequests, 1},
        {"Content-Length that disagrees", "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 3\r\n\r\n",
         State::Bad, 0},
        {"Content-Length not a number", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", State::Bad, 0},
        {"Content-Length too long to count", "POST / HTTP/1.1\r\nContent-Length: 9999999999999999999\r\n\r\n",
         State::Bad, 0},
        {"a coding other than chunked last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", State::Bad, 0},
        {"a chunk size that is no number", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", State::Bad, 0},
        {"chunk data longer than its size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n", State::Bad, 0},
        {"no request line", "sale\r\n\r\n", State::Bad, 0},
        {"a header line without a colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", State::Bad, 0},
        {"a blank before the colon", "POST / HTTP/1.1\r\nContent-Length : 2\r\n\r\nab", State::Bad, 0},
        {"header over the cap", "GET / HTTP/1.1\r\nX: " + std::string(HttpRequestFraming::kMaxHeaderBytes, 'a'),
         State::Bad, 0},
        {"header just under the cap", "GET / HTTP/1.1\r\nX: " + std::string(HttpRequestFraming::kMaxHeaderBytes - 25, 'a')
                                          + "\r\n\r\n", State::BetweenRequests, 1},
    };
    for (const Case& c : cases) {
        // Whole, byte by byte, and cut around the header's end.
        std::vector<size_t> everyByte;
        // Cuts at 1 through size - 1 plus the final feed deliver every byte on its own.
        for (size_t i = 1; i < c.stream.size(); ++i)
            everyByte.push_back(i);
        // When "\r\n\r\n" is absent, find returns npos. The unsigned +1, +3 and +5 then wrap to 0,
        // 2 and 4, which still form ascending cuts.
        const size_t headerEnd = c.stream.find("\r\n\r\n");
        const std::vector<std::vector<size_t>> cuttings = {
            {}, everyByte, {headerEnd + 1, headerEnd + 3, headerEnd + 5}, {c.stream.size() / 2}};
        for (const auto& cuts : cuttings) {
            const Fed fed = feedInPieces(c.stream, cuts);
            EXPECT_EQ(fed.state, c.state) << c.name << ", " << cuts.size() << " cuts";
            EXPECT_EQ(fed.completed, c.completed) << c.name << ", " << cuts.size() << " cuts";
        }
    }
}

// After Bad, even a well-formed sale is refused and nothing is counted. error() keeps the text of
// the first failure.
TEST(HttpRequestFraming, ABadStreamStaysBadAndSaysWhy)
{
    HttpRequestFraming framing;
    const std::string bad = "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n";
    EXPECT_EQ(framing.feed(reinterpret_cast<const unsigned char*>(bad.data()), bad.size()), State::Bad);
    EXPECT_EQ(framing.error(), "an unusable Content-Length");
    EXPECT_EQ(framing.feed(reinterpret_cast<const unsigned char*>(kSale.data()), kSale.size()), State::Bad);
    EXPECT_EQ(framing.completed(), 0u);
}
