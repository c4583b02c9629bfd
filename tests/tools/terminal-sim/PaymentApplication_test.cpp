// The terminal's point-of-sale and listener sides, driven through its line by
// a stand-in for the service.

#include "tools/terminal-sim/ListenerPeer.h"
#include "tools/terminal-sim/PaymentApplication.h"
#include "tools/terminal-sim/ProcessingHost.h"

#include "CashierHttp.h"
#include "FakeService.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/Process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <regex>

using namespace terminal_sim;
using namespace std::chrono_literals;

namespace {

const std::string sale = R"("operation": "sale", "currency": "643", "amount": "1500")";

bool matches(const std::string& text, const char* pattern)
{
    // regex_match needs the whole text to match, not just part of it.
    return std::regex_match(text, std::regex(pattern));
}

// One '#' for each character beyond ASCII, so that a pattern counts characters.
std::string characterShape(const std::string& utf8)
{
    // ASCII bytes are kept, each lead byte of a longer sequence becomes '#', and continuation
    // bytes are dropped: the bytes D0 9E D0 9A 20 31 give "## 1".
    std::string shape;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            shape += c;
        else if ((byte & 0xC0) != 0x80)
            shape += '#';
    }
    return shape;
}

// The simulator with both sides, started, and the service's end of its line.
struct Terminal {
    // Members are built in declaration order, so the log mutex exists before the simulator logs;
    // the listener's cancel callback ends whatever operation payments is running.
    explicit Terminal(PaymentOptions options = {})
        : simulator(loggingOptions()),
          payments(simulator, std::move(options)),
          listener(simulator, [this] { payments.cancelOperation(); })
    {
        simulator.start();
        // service is attached after start, and being optional it can be reset and built again when
        // a test unplugs the line.
        service.emplace(simulator.slavePath());
    }

    SimulatorOptions loggingOptions()
    {
        SimulatorOptions options;
        options.keepAliveInterval = 0ms;
        options.log = [this](const std::string& line) {
            // The simulator may log from another thread, so logText is only touched under
            // logMutex.
            std::lock_guard<std::mutex> lock(logMutex);
            logText += line + "\n";
        };
        return options;
    }

    // Whether the simulator logs `part` within the time-out.
    bool logs(const std::string& part, std::chrono::milliseconds timeout = 5s)
    {
        // The lock is held only for each check, never while waiting.
        return kiv_test::waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(logMutex);
                return logText.find(part) != std::string::npos;
            },
            timeout);
    }

    // The request as cashier connection `id`, cut into pieces at `cuts`.
    void ask(uint64_t id, const std::string& http, std::vector<std::size_t> cuts = {})
    {
        // Cuts are end offsets, and the full size is added so the last piece goes too: with a size
        // of 200 and cuts {5, 191}, the pieces are [0,5), [5,191) and [191,200). Cuts must rise
        // and stay within the text.
        cuts.push_back(http.size());
        std::size_t from = 0;
        for (const std::size_t to : cuts) {
            service->send(dataMessage(Proxy::PMT_EVENT_DATA, id, Bytes(http.begin() + from, http.begin() + to)));
            from = to;
        }
    }

    HttpAnswer answer(std::chrono::milliseconds timeout = 5s)
    {
        // Waits for the answer on any cashier connection and splits it into head and JSON body.
        return readAnswer(service->receiveHttp(ofType(Proxy::PMT_EVENT_DATA), timeout));
    }

    std::mutex logMutex; // before the simulator, which logs into it
    std::string logText;
    TerminalSimulator simulator;
    PaymentApplication payments;
    ListenerPeer listener;
    std::optional<FakeService> service;
};

PaymentOptions withProcessingHost(uint16_t port, std::chrono::milliseconds timeout = 5s)
{
    PaymentOptions options;
    // The connect timeout of 3 seconds is what a test sees as the timeout of the connection
    // request.
    options.processingHost = HostAddress{"127.0.0.1", port};
    options.connectTimeoutSeconds = 3;
    options.authorisationTimeout = timeout;
    return options;
}

} // namespace

TEST(PaymentApplication, AnswersEveryOperation)
{
    const std::string money = R"(, "currency": "643", "amount": "1500")";
    const std::string reference = R"(, "referenceNumber": "111122223333")";
    const std::string qr = R"(, "qrcId": "AD10004")";
    const auto operation = [](const std::string& name, const std::string& more = "") {
        return "\"operation\": \"" + name + "\"" + more;
    };
    const struct {
        std::string members;
        const char* paymentMethod;
        bool authorised;
        // The table gives, for each operation, its expected paymentMethod, whether a six-digit
        // authorization code comes back and, for those with none, the reference number expected.
        const char* referenceNumber; // for those decided without the host
    } cases[] = {
        {sale, "card", true, ""},
        {operation("refund", money + reference), "card", true, ""},
        {operation("customerreversal", money + reference), "card", true, ""},
        {operation("techreversal"), "", true, ""},
        {operation("closebatch"), "", false, ""},
        {operation("test"), "", false, ""},
        {operation("sale_cashback", money + R"(, "cashabackAmount": "500")"), "card", true, ""},
        {operation("print", reference), "", false, "111122223333"},
        {operation("print", R"(, "reportType": "summary")"), "", false, ""},
        {operation("\xD1\x81reditvoucher", money), "card", true, ""},
        {operation("\\u0441reditvoucher", money), "card", true, ""}, // as ASCII-only writers send it
        {operation("balance"), "card", false, ""},
        {operation("sbpsale", money), "qr", true, ""},
        {operation("sbpsalestatus", money + qr), "qr", false, ""},
        {operation("sbprefund", money + reference + qr), "qr", true, ""},
        {operation("sbprefundstatus", money + reference + qr), "qr", false, "111122223333"},
    };
    // Default options give no processing host, so authorised operations here get their codes from
    // the terminal itself.
    Terminal terminal;
    // Each case takes a new connection id, since more bytes on a connection already read are no
    // new request.
    uint64_t cashierId = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        const std::string http = post(requestBody(c.members, "40"));
        terminal.ask(++cashierId, http, {5, http.size() - 9}); // cut inside the head and the body
        HttpAnswer answer = terminal.answer();

        EXPECT_TRUE(matches(answer.head, "HTTP/1\\.1 200 OK\r\n[\\s\\S]*Content-Type: application/json\r\n[\\s\\S]*"));
        EXPECT_EQ("00", answer.member("responseCode"));
        EXPECT_EQ(c.paymentMethod, answer.member("paymentMethod"));
        // matches is false for "<absent>" or an empty code, so unauthorised operations must come
        // with no six-digit code.
        EXPECT_EQ(c.authorised, matches(answer.member("authorizationCode"), "[0-9]{6}"));
        if (c.authorised) // a new one, not that of the operation referred to
            EXPECT_TRUE(matches(answer.member("referenceNumber"), "[0-9]{12}") &&
                        answer.member("referenceNumber") != "111122223333");
        else
            EXPECT_EQ(c.referenceNumber, answer.member("referenceNumber"));
        const std::string receipt = answer.member("receiptData");
        // With width 40, the receipt must be at least six lines of 40 characters each, with no
        // newline after the last.
        EXPECT_TRUE(matches(characterShape(receipt), "(.{40}\n){5,}.{40}")) << receipt;
        EXPECT_NE(std::string::npos, receipt.find("APPROVED"));
    }

    // The cancel request names nothing to print.
    terminal.ask(++cashierId, post(R"({"request": {"operation": "canceloperation"}})"));
    HttpAnswer cancel = terminal.answer();
    EXPECT_EQ("00", cancel.member("responseCode"));
    // member gives "" only when receiptData is there as an empty string, so an absent one would
    // fail.
    EXPECT_EQ("", cancel.member("receiptData"));
}

TEST(PaymentApplication, RequestsItCannotServeAreRefusedWithTheReason)
{
    Terminal terminal;
    terminal.ask(1, post(requestBody(R"("operation": "payout", "amount": "5")")));
    // Unknown operations get status 400 and responseCode 30, with the reason as the description.
    HttpAnswer unknown = terminal.answer();
    EXPECT_EQ(0u, unknown.head.rfind("HTTP/1.1 400 Bad Request\r\n", 0));
    EXPECT_EQ("30", unknown.member("responseCode"));
    EXPECT_EQ("unknown operation \"payout\"", unknown.member("responseDescription"));

    // Once a request is read, more bytes on the same connection are no new one.
    terminal.ask(1, post(requestBody(sale)));
    // The second request on connection 1 must bring no answer within 300 ms.
    EXPECT_FALSE(terminal.service->receive(ofType(Proxy::PMT_EVENT_DATA), 300ms));
}

TEST(PaymentApplication, NewCashierConnectionStartsAfresh)
{
    Terminal terminal;
    const std::string http = post(requestBody(sale));
    terminal.ask(1, http.substr(0, http.size() / 2)); // the cashier gave up half-way
    terminal.ask(2, http);
    // Only the first answer is checked: it belongs to connection 2, so the half request left on
    // connection 1 held nothing up.
    const auto first = terminal.service->receive(ofType(Proxy::PMT_EVENT_DATA));
    ASSERT_TRUE(first);
    EXPECT_EQ(2u, first->connectionId);
}

TEST(PaymentApplication, MoneyGoesThroughTheProcessingHost)
{
    ProcessingHost host(0);
    // The terminal is given the port read back through host.port(), not the 0 the host was built
    // with.
    Terminal terminal(withProcessingHost(host.port()));
    terminal.ask(7, post(requestBody(sale)));

    // Plays the service: connects to the host and relays both ways.
    const auto request = terminal.service->receive(ofType(Proxy::PMT_CONNECTION_CONTROL));
    ASSERT_TRUE(request);
    const std::optional<Proxy::TcpConnInfo> target = request->newConnection();
    ASSERT_TRUE(target);
    EXPECT_STREQ("127.0.0.1", target->ip);
    EXPECT_EQ(host.port(), target->port);
    EXPECT_EQ(3, target->timeout.seconds());
    const uint64_t id = request->connectionId;
    // The test opens the real TCP connection and then reports it as connected under the terminal's
    // id.
    LoopbackClient connection(target->port);
    terminal.service->send(connectionStatus(id, Proxy::PMT_CONNECTION_RESULT, statusConnected, "123456789"));

    const auto authorisation = terminal.service->receive(ofType(Proxy::PMT_SEND_DATA, id));
    ASSERT_TRUE(authorisation);
    const std::string sent(authorisation->payload.begin(), authorisation->payload.end());
    // The authorisation goes out as one JSON object ending in a newline.
    EXPECT_TRUE(matches(sent, "\\{\"operation\": \"sale\", .*\"amount\": \"1500\".*\\}\n")) << sent;
    connection.send(sent);
    std::string reply;
    // Reads one byte at a time up to the host's newline; an empty read fails the test instead of
    // looping.
    while (reply.empty() || reply.back() != '\n') {
        const std::vector<uint8_t> more = connection.receive(1);
        ASSERT_EQ(1u, more.size()) << reply;
        reply += static_cast<char>(more[0]);
    }
    // Host data with packet numbers, as over the NonBTP transport, cut in two.
    const std::size_t half = reply.size() / 2;
    // Sent as two numbered pieces, so the terminal must join them before reading the reply.
    terminal.service->send(dataControlMessage(id, 0, Bytes(reply.begin(), reply.begin() + half)));
    terminal.service->send(dataControlMessage(id, 1, Bytes(reply.begin() + half, reply.end())));

    // The terminal closes the host connection before answering the cashier.
    const auto close = terminal.service->receive(ofType(Proxy::PMT_CONNECTION_CONTROL, id));
    ASSERT_TRUE(close);
    EXPECT_EQ(statusClosed, close->connectionStatus());
    HttpAnswer answer = terminal.answer();
    EXPECT_EQ("00", answer.member("responseCode"));
    // The codes in the cashier's answer must be those in the host's reply.
    EXPECT_NE(std::string::npos, reply.find("\"authorizationCode\": \"" + answer.member("authorizationCode") + "\""));
    EXPECT_NE(std::string::npos, reply.find("\"referenceNumber\": \"" + answer.member("referenceNumber") + "\""));
    EXPECT_EQ(1u, host.requestsAnswered());
}

TEST(PaymentApplication, ProcessingHostFailuresRefuseTheOperation)
{
    const struct {
        const char* what;
        // Each case gives the statuses the fake service reports, the bytes it plays as the host's
        // answer (none for silence), the expected description, and whether the terminal itself
        // closes the connection.
        std::vector<std::pair<Proxy::ProxyMessType, int>> statuses; // from the service
        const char* hostAnswer;                                      // none: silent
        const char* description;
        bool terminalCloses;
    } cases[] = {
        {"unreachable", {{Proxy::PMT_CONNECTION_RESULT, statusClosed}}, nullptr, "Processing host unreachable", false},
        {"closes", {{Proxy::PMT_CONNECTION_RESULT, statusConnected}, {Proxy::PMT_CONNECTION_CONTROL, statusClosed}},
         nullptr, "The processing host closed the connection", false},
        {"silent", {{Proxy::PMT_CONNECTION_RESULT, statusConnected}}, nullptr, "No answer from the processing host",
         true},
        {"garbled", {{Proxy::PMT_CONNECTION_RESULT, statusConnected}}, "<html>\n",
         "unreadable answer from the processing host: not a JSON object", true},
    };
    // Port 9 is only what the connection request names; no host is reached, since the test plays
    // the service, and the 500 ms authorisation timeout keeps the silent case short.
    Terminal terminal(withProcessingHost(9, 500ms));
    uint64_t cashierId = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        terminal.ask(++cashierId, post(requestBody(sale)));
        const auto request = terminal.service->receive(ofType(Proxy::PMT_CONNECTION_CONTROL));
        ASSERT_TRUE(request);
        const uint64_t id = request->connectionId;
        for (const auto& status : c.statuses)
            terminal.service->send(connectionStatus(id, status.first, status.second, "123456789"));
        if (c.hostAnswer)
            terminal.service->send(
                dataMessage(Proxy::PMT_SEND_DATA, id, Bytes(c.hostAnswer, c.hostAnswer + std::strlen(c.hostAnswer))));

        HttpAnswer answer = terminal.answer();
        // Every failure ends in responseCode 91 with a declined receipt.
        EXPECT_EQ("91", answer.member("responseCode"));
        EXPECT_EQ(c.description, answer.member("responseDescription"));
        EXPECT_NE(std::string::npos, answer.member("receiptData").find("DECLINED"));
        const auto close = terminal.service->receive(
            [id](const TunnelMessage& m) { return m.connectionId == id && m.connectionStatus() == statusClosed; },
            c.terminalCloses ? 5s : 200ms);
        EXPECT_EQ(c.terminalCloses, close.has_value());
    }
}

TEST(PaymentApplication, ScenarioSwitches)
{
    ProcessingHost host(0);
    Terminal terminal(withProcessingHost(host.port()));

    // Refused by the terminal itself: the host is not asked.
    terminal.payments.setScenario({"51", false, 0ms});
    terminal.ask(1, post(requestBody(sale)));
    HttpAnswer declined = terminal.answer();
    EXPECT_EQ("51", declined.member("responseCode"));
    EXPECT_EQ("Declined", declined.member("responseDescription"));
    EXPECT_EQ("", declined.member("authorizationCode"));
    // A 0 ms wait only looks at what has already come.
    EXPECT_FALSE(terminal.service->receive(ofType(Proxy::PMT_CONNECTION_CONTROL), 0ms));

    // This scenario leaves the request unanswered: nothing comes within 500 ms, and the next
    // request uses a new connection.
    terminal.payments.setScenario({"", true, 0ms});
    terminal.ask(2, post(requestBody(R"("operation": "test")")));
    EXPECT_FALSE(terminal.service->receive(ofType(Proxy::PMT_EVENT_DATA), 500ms));

    // This scenario answers normally, but no sooner than 400 ms after the request.
    terminal.payments.setScenario({"", false, 400ms});
    const auto asked = std::chrono::steady_clock::now();
    terminal.ask(3, post(requestBody(R"("operation": "test")")));
    EXPECT_EQ("00", terminal.answer().member("responseCode"));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 400ms);
}

TEST(PaymentApplication, AnswerTheLineLostIsOfferedAgainUntilANewerRequest)
{
    Terminal terminal;
    // The 200 ms delay lets the line be unplugged while the operation is still running.
    terminal.payments.setScenario({"", false, 200ms});
    const auto unplugWhileWorking = [&terminal](uint64_t id) {
        // Waits until the simulator has counted the request's message, so the request is in before
        // the line goes.
        const unsigned before = terminal.simulator.stats().line.messagesReceived;
        terminal.ask(id, post(requestBody(sale)));
        ASSERT_TRUE(kiv_test::waitFor([&] { return terminal.simulator.stats().line.messagesReceived > before; }, 5s));
        terminal.service.reset();
        terminal.simulator.unplug();
        // The answer, done while unplugged, is logged as not taken; only then is the line plugged
        // back in with a new service end.
        ASSERT_TRUE(terminal.logs("answer to connection " + std::to_string(id) + " not taken"));
        terminal.simulator.plugIn();
        terminal.service.emplace(terminal.simulator.slavePath());
    };

    unplugWhileWorking(1);
    // The kept answer for connection 1 is offered again once the line is back.
    const auto kept = terminal.service->receive(ofType(Proxy::PMT_EVENT_DATA), 5s);
    ASSERT_TRUE(kept);
    EXPECT_EQ(1u, kept->connectionId);

    // Once the cashier asks anew, the old answer would reach the wrong sale.
    unplugWhileWorking(2);
    // With request 3 asked, only its answer may come; the 1.5-second wait shows the one kept for
    // connection 2 was dropped.
    terminal.ask(3, post(requestBody(sale)));
    const auto fresh = terminal.service->receive(ofType(Proxy::PMT_EVENT_DATA), 5s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(3u, fresh->connectionId);
    EXPECT_FALSE(terminal.service->receive(ofType(Proxy::PMT_EVENT_DATA), 1500ms));
}

TEST(PaymentApplication, LateAnswerComesWithItsOwnConnectionAfterTheNextRequest)
{
    Terminal terminal;
    // The receipt of the next answer, which must be for connection `id`.
    const auto receiptFor = [&terminal](uint64_t id) {
        const auto message = terminal.service->receive(ofType(Proxy::PMT_EVENT_DATA), 5s);
        if (!message || message->connectionId != id)
            return std::string("<none for connection ") + std::to_string(id) + ">";
        return readAnswer(std::string(message->payload.begin(), message->payload.end())).member("receiptData");
    };
    const auto saleOf = [](const std::string& amount) {
        return post(requestBody(R"("operation": "sale", "currency": "643", "amount": ")" + amount + "\""));
    };

    // With these settings the answer to connection 1 is held back, and so is the next.
    terminal.payments.setLateAnswers(1, 7);
    terminal.ask(1, saleOf("101"));
    ASSERT_TRUE(terminal.logs("answer to connection 1 held back"));
    EXPECT_FALSE(terminal.service->receive(ofType(Proxy::PMT_EVENT_DATA), 300ms));

    // The next request brings the first answer, ahead of its own (held back too).
    terminal.ask(2, saleOf("102"));
    // 101 minor units are shown as " 1.01 643", which picks out this sale's receipt.
    EXPECT_NE(std::string::npos, receiptFor(1).find(" 1.01 643"));
    ASSERT_TRUE(terminal.logs("answer to connection 2 held back"));

    // Holding back stops, so request 3 first brings the held answer for 2 and then its own.
    terminal.payments.setLateAnswers(0, 0);
    terminal.ask(3, saleOf("103"));
    EXPECT_NE(std::string::npos, receiptFor(2).find(" 1.02 643"));
    EXPECT_NE(std::string::npos, receiptFor(3).find(" 1.03 643"));
    // Answers 1 and 2 were held back, and both were later sent.
    EXPECT_EQ(2u, terminal.payments.answersHeldBack());
    EXPECT_EQ(2u, terminal.payments.lateAnswersSent());
}

TEST(ListenerPeer, CancelRequestEndsTheOperationInProcess)
{
    Terminal terminal;
    // The 10-second delay keeps the sale running while the cancel arrives.
    terminal.payments.setScenario({"", false, 10s}); // the customer takes their time
    terminal.ask(1, post(requestBody(sale)));

    const uint64_t id = firstListenerId;
    // The service reports a client connecting to port 12500 under a listener id; the terminal
    // accepts it.
    terminal.service->send(connectionRequest(id, "127.0.0.1", 12500, 0, "Unknown"));
    const auto accepted = terminal.service->receive(ofType(Proxy::PMT_CONNECTION_RESULT, id));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(statusConnected, accepted->connectionStatus());

    // As the plug-in sends it: no uid, no receipt settings, no Connection header.
    const std::string body = R"({"request":{"operation":"canceloperation"}})";
    const std::string cancel = "POST /api/1/ecr/transaction HTTP/1.1\r\nHost: 127.0.0.1:12500\r\n"
                               "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    // The cancel comes in two pieces after 30 bytes, both as PMT_SEND_DATA on the listener
    // connection.
    terminal.service->send(dataMessage(Proxy::PMT_SEND_DATA, id, Bytes(cancel.begin(), cancel.begin() + 30)));
    terminal.service->send(dataMessage(Proxy::PMT_SEND_DATA, id, Bytes(cancel.begin() + 30, cancel.end())));
    HttpAnswer answer = readAnswer(terminal.service->receiveHttp(ofType(Proxy::PMT_SEND_DATA, id)));
    EXPECT_EQ(0u, answer.head.rfind("HTTP/1.1 200 OK\r\n", 0));
    EXPECT_EQ("00", answer.member("responseCode"));
    // After answering, the listener closes its connection.
    const auto close = terminal.service->receive(ofType(Proxy::PMT_CONNECTION_CONTROL, id));
    ASSERT_TRUE(close);
    EXPECT_EQ(statusClosed, close->connectionStatus());

    // The cancelled sale answers within a second, long before its 10-second delay.
    HttpAnswer sale = terminal.answer(1s);
    EXPECT_EQ("17", sale.member("responseCode"));
    EXPECT_EQ("Operation cancelled", sale.member("responseDescription"));
}

TEST(ListenerPeer, RefusesWhatIsNoCancelRequest)
{
    Terminal terminal;
    // Only the terminal opens host connections.
    terminal.service->send(connectionRequest(5, "127.0.0.1", 12500, 0, "Unknown"));
    const auto refused = terminal.service->receive(ofType(Proxy::PMT_CONNECTION_RESULT, 5));
    ASSERT_TRUE(refused);
    // An incoming connection with id 5 is refused with a closed status.
    EXPECT_EQ(statusClosed, refused->connectionStatus());

    const uint64_t id = firstListenerId + 1;
    terminal.service->send(connectionRequest(id, "127.0.0.1", 12500, 0, "Unknown"));
    ASSERT_TRUE(terminal.service->receive(ofType(Proxy::PMT_CONNECTION_RESULT, id)));
    // A sale on a listener connection is refused with status 400 and responseCode 30, and the
    // connection is then closed.
    const std::string saleRequest = post(requestBody(sale));
    terminal.service->send(dataMessage(Proxy::PMT_SEND_DATA, id, Bytes(saleRequest.begin(), saleRequest.end())));
    HttpAnswer answer = readAnswer(terminal.service->receiveHttp(ofType(Proxy::PMT_SEND_DATA, id)));
    EXPECT_EQ(0u, answer.head.rfind("HTTP/1.1 400 Bad Request\r\n", 0));
    EXPECT_EQ("30", answer.member("responseCode"));
    EXPECT_TRUE(terminal.service->receive(ofType(Proxy::PMT_CONNECTION_CONTROL, id)));

    // A client that left: later data for it is not the listener's any more.
    const uint64_t gone = firstListenerId + 2;
    terminal.service->send(connectionRequest(gone, "127.0.0.1", 12500, 0, "Unknown"));
    ASSERT_TRUE(terminal.service->receive(ofType(Proxy::PMT_CONNECTION_RESULT, gone)));
    // The service reports the client closed, and the sale sent after it is left unclaimed for the
    // simulator's waitMessage to find.
    terminal.service->send(connectionStatus(gone, Proxy::PMT_CONNECTION_RESULT, statusClosed, "123456789"));
    terminal.service->send(dataMessage(Proxy::PMT_SEND_DATA, gone, Bytes(saleRequest.begin(), saleRequest.end())));
    const auto unclaimed = terminal.simulator.waitMessage(ofType(Proxy::PMT_SEND_DATA, gone), 5s);
    EXPECT_TRUE(unclaimed);
}
