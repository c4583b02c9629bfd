#include "link/TerminalLink.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "logging/LineBatch.h"
#include "logging/Logger.h"
#include "serial/NonBtpSerialPortTransport.h"
#include "serial/WireFormat.h"
#include "tests/serial/TransportOnPty.h"
#include "tests/support/Files.h"
#include "tests/support/LogFileName.h"
#include "tests/support/Process.h"

namespace {

using namespace std::chrono_literals;
using kiv_test::Bytes;
using kiv_test::hexBytes;
using kiv_test::hexText;
using Proxy::NonBtpSerialPortTransport;

// The real logger over a fresh directory, and a link over the service's
// transport, whose line the test answers by hand.
class LinesBeforeLineWaits : public kiv_test::TransportOnPty<NonBtpSerialPortTransport> {
protected:
    void SetUp() override
    {
        TransportOnPty::SetUp();
        char pattern[] = "/tmp/kivlinklinesXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = std::string(pattern) + "/";
        logger::Log::setLogDirectoryPath(dir);
        logger::Log::Init(false, 2);
        // The test answers: no time-out or second attempt meanwhile.
        transport->setConfirmationTimeout(30000);
        transport->setAcknowledgementWaits(30000, 30000);
        // The fixture owns the transport and outlives the link.
        link.setTransport(kiv_proxy::TerminalLink::Transport(transport.get(), [](LibMisc::ISerialPortTrasport*) {}));
    }
    void TearDown() override
    {
        TransportOnPty::TearDown();
        std::filesystem::remove_all(dir);
    }

    // Takes what the transport wrote and answers it as the terminal does.
    void confirm()
    {
        if (transport->getProtocolType() == NonBtpSerialPortTransport::SP_CONFIRMED_FRAMES) {
            EXPECT_EQ(hexText(pty.receive(8)), "00 06 01 02 03 04 01 04");
            pty.send(hexBytes("FE 06"));
            return;
        }
        const Bytes header = pty.receive(SerialLink::kPacketHeaderSize);
        ASSERT_EQ(header.size(), SerialLink::kPacketHeaderSize);
        const Bytes rest = pty.receive(SerialLink::readBigEndian16(header.data() + 2));
        ASSERT_GE(rest.size(), 8u);
        Bytes acknowledgement = hexBytes("FE FC");
        acknowledgement.insert(acknowledgement.end(), rest.begin(), rest.begin() + 8); // the packet's identifier
        pty.send(acknowledgement);
    }

    bool inTheFile(const std::string& text) const
    {
        return kiv_test::waitFor([&] { return kiv_test::readFile(dir + kiv_test::todaysLogName()).find(text) != std::string::npos; },
                                 5s);
    }

    kiv_proxy::TerminalLink link;
    std::string dir;
};

// What a thread holds in its batch is in the log before it waits on the
// line: a writer for the serial lock or for the terminal's confirmation, the
// reader for the terminal's next message. The log shows what the service
// waits on, and writing it costs the sale no time.
TEST_F(LinesBeforeLineWaits, AWriteWritesThemBeforeItWaits)
{
    startReader();
    const struct {
        const char* line;
        bool lockHeld;
        NonBtpSerialPortTransport::SpProtocolType protocol;
    } cases[] = {
        {"held while another write holds the line", true, NonBtpSerialPortTransport::SP_CONFIRMED_FRAMES},
        {"held while the terminal confirms a frame", false, NonBtpSerialPortTransport::SP_CONFIRMED_FRAMES},
        {"held while the terminal acknowledges a packet", false, NonBtpSerialPortTransport::SP_PACKETS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        transport->setProtocolType(c.protocol);
        auto other = c.lockHeld ? link.lock() : std::unique_lock<std::recursive_mutex>();
        auto written = std::async(std::launch::async, [&] {
            const logger::LineBatch batch;
            logger::Log::s_CoreLogger->info(c.line);
            return link.write(hexBytes("01 02 03 04"));
        });
        EXPECT_TRUE(inTheFile(c.line));
        EXPECT_EQ(written.wait_for(0ms), std::future_status::timeout) << "the write does not wait";
        if (other)
            other.unlock();
        confirm();
        if (written.wait_for(5s) != std::future_status::ready) {
            transport->close(); // ends the write: a failure, not the test's time-out
            FAIL() << "the write did not end once the terminal answered";
        }
        EXPECT_EQ(written.get(), kiv_proxy::TerminalLink::Result::Written);
    }
}

TEST_F(LinesBeforeLineWaits, AReadWritesThemBeforeItWaits)
{
    for (const auto protocol : {NonBtpSerialPortTransport::SP_CONFIRMED_FRAMES, NonBtpSerialPortTransport::SP_PACKETS}) {
        const std::string line = protocol == NonBtpSerialPortTransport::SP_PACKETS ? "held by the reader of packets"
                                                                                  : "held by the reader of frames";
        SCOPED_TRACE(line);
        transport->setProtocolType(protocol);
        auto read = std::async(std::launch::async, [&] {
            const logger::LineBatch batch;
            logger::Log::s_CoreLogger->info(line);
            unsigned char buffer[64];
            return transport->read(buffer, sizeof buffer);
        });
        EXPECT_TRUE(inTheFile(line));
        EXPECT_EQ(read.wait_for(0ms), std::future_status::timeout) << "the read does not wait";
        transport->close(); // ends the read
        ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
        try {
            read.get();
        } catch (const std::exception&) {
            // a read that the close ended may throw
        }
        ASSERT_TRUE(transport->open());
    }
}

} // namespace
