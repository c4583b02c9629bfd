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
#include "serial/ProxySerialPort.h"
#include "tests/serial/TransportOnPty.h"
#include "tests/support/Files.h"
#include "tests/support/LogFileName.h"
#include "tests/support/Process.h"

namespace {

using namespace std::chrono_literals;
using kiv_test::hexBytes;
using kiv_test::hexText;

class FramedProxy : public Proxy::ProxySerialPort {
public:
    explicit FramedProxy(const std::string& name) : ProxySerialPort(name, true) {}
};

// The real logger over a fresh directory, and a link whose line the test
// confirms by hand.
class TerminalLinkLines : public kiv_test::TransportOnPty<FramedProxy> {
protected:
    void SetUp() override
    {
        TransportOnPty::SetUp();
        char pattern[] = "/tmp/kivlinklinesXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = std::string(pattern) + "/";
        logger::Log::setLogDirectoryPath(dir);
        logger::Log::Init(false, 2);
        transport->setConfirmationTimeout(30000); // the test confirms
        // The fixture owns the transport and outlives the link.
        link.setTransport(kiv_proxy::TerminalLink::Transport(transport.get(), [](LibMisc::ISerialPortTrasport*) {}));
        startReader();
    }
    void TearDown() override
    {
        TransportOnPty::TearDown();
        std::filesystem::remove_all(dir);
    }

    bool inTheFile(const std::string& text) const
    {
        return kiv_test::waitFor([&] { return kiv_test::readFile(dir + kiv_test::todaysLogName()).find(text) != std::string::npos; },
                                 5s);
    }

    kiv_proxy::TerminalLink link;
    std::string dir;
};

// What a thread holds in its batch is in the log before its write waits,
// for the serial lock or for the terminal's confirmation: the log shows what
// the service waits on, and writing it costs the sale no time.
TEST_F(TerminalLinkLines, HeldLinesAreWrittenBeforeAWriteWaits)
{
    for (const bool lockHeld : {true, false}) {
        const std::string line = lockHeld ? "held while another write holds the line" : "held while the terminal confirms";
        SCOPED_TRACE(line);
        auto other = lockHeld ? link.lock() : std::unique_lock<std::recursive_mutex>();
        auto written = std::async(std::launch::async, [&] {
            const logger::LineBatch batch;
            logger::Log::s_CoreLogger->info(line);
            return link.write(hexBytes("01 02 03 04"));
        });
        EXPECT_TRUE(inTheFile(line));
        EXPECT_EQ(written.wait_for(0ms), std::future_status::timeout) << "the write does not wait";
        if (other)
            other.unlock();
        EXPECT_EQ(hexText(pty.receive(8)), "00 06 01 02 03 04 01 04");
        pty.send(hexBytes("FE 06"));
        ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(written.get(), kiv_proxy::TerminalLink::Result::Written);
    }
}

} // namespace
