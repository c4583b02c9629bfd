#include "control/CaptureSession.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <system_error>

#include "LibMisc/Pcapng.h"
#include "LibMisc/SocketIo.h"
#include "config/Version.h"

namespace kiv_proxy {

namespace {

using Clock = std::chrono::steady_clock;

LineRecord eventRecord(std::string text)
{
    LineRecord record;
    record.realtimeNs = line_capture::realtimeNs();
    record.bytes.assign(text.begin(), text.end());
    return record;
}

// Sends blocks while the byte limit leaves room for them and for the
// closing statistics block.
class CaptureOutput {
public:
    CaptureOutput(int client, const CaptureLimits& limits) : _client(client), _limits(limits) {}

    // False once the limit is reached (`ended` ByteLimit) or the send failed.
    bool send(const std::string& block, CaptureEnd& ended)
    {
        if (_limits.maxBytes != 0 && _written + block.size() + kClosingSize > _limits.maxBytes) {
            ended = CaptureEnd::ByteLimit;
            return false;
        }
        if (!sendAll(_client, block.data(), block.size(), _limits.stall)) {
            ended = CaptureEnd::Failed;
            return false;
        }
        _written += block.size();
        return true;
    }

    bool close(uint64_t dropped)
    {
        const std::string closing = pcapng::interfaceStatistics(line_capture::realtimeNs(), dropped);
        return sendAll(_client, closing.data(), closing.size(), _limits.stall);
    }

private:
    static inline const size_t kClosingSize = pcapng::interfaceStatistics(0, 0).size();

    const int _client;
    const CaptureLimits& _limits;
    uint64_t _written = 0;
};

// Whether the client ended its input (orderly) or failed; nothing while it
// is still there. What it sends besides is read and dropped.
std::optional<CaptureEnd> clientState(int client)
{
    char ignored[256];
    for (;;) {
        const ssize_t received = ::recv(client, ignored, sizeof ignored, 0);
        if (received == 0)
            return CaptureEnd::ClientEnded;
        if (received > 0)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::nullopt;
        if (errno != EINTR)
            return CaptureEnd::Failed;
    }
}

} // namespace

std::string captureBlock(const LineRecord& record)
{
    std::string data;
    data.reserve(1 + record.bytes.size());
    data.push_back(static_cast<char>(record.unit));
    data.append(record.bytes.begin(), record.bytes.end());
    const std::string comment =
        record.unit == LineUnit::Event ? std::string(record.bytes.begin(), record.bytes.end()) : std::string();
    return pcapng::enhancedPacket(record.realtimeNs, static_cast<uint32_t>(record.direction),
                                  reinterpret_cast<const uint8_t*>(data.data()), data.size(), comment);
}

std::string operatingSystemName()
{
    utsname name{};
    if (::uname(&name) != 0)
        return "Linux";
    return std::string(name.sysname) + " " + name.release;
}

const char* describeCaptureEnd(CaptureEnd end)
{
    switch (end) {
    case CaptureEnd::TimeLimit:
        return "its time limit";
    case CaptureEnd::ByteLimit:
        return "its byte limit";
    case CaptureEnd::ClientEnded:
        return "the client's end";
    case CaptureEnd::Busy:
        return "too many captures";
    case CaptureEnd::Failed:
        break;
    }
    return "a client that stopped reading or went away, or the service's stop";
}

CaptureEnd streamCapture(int client, const CaptureLimits& limits, const std::string& device)
{
    const std::string line = device.empty() ? std::string("no terminal") : device;
    // Taken before the attachment: every record queued is later.
    LineRecord began = eventRecord("capture began on " + line);
    std::shared_ptr<CaptureQueue> queue;
    try {
        queue = std::make_shared<CaptureQueue>();
    } catch (const std::system_error&) {
        return CaptureEnd::Failed;
    }
    const line_capture::Attachment attachment(queue);
    if (!attachment) {
        (void)sendAll(client, kCapturesBusyAnswer, sizeof kCapturesBusyAnswer - 1, limits.stall);
        return CaptureEnd::Busy;
    }
    const auto deadline = limits.duration.count() == 0 ? Clock::time_point::max() : Clock::now() + limits.duration;
    CaptureOutput output(client, limits);
    CaptureEnd ended = CaptureEnd::Failed;
    uint64_t dropped = 0;
    const auto sendTaken = [&] {
        CaptureQueue::Taken taken = queue->take();
        for (const SharedLineRecord& record : taken.records)
            if (!output.send(captureBlock(*record), ended))
                return false;
        if (taken.dropped == 0)
            return true;
        dropped += taken.dropped;
        return output.send(captureBlock(eventRecord("dropped " + std::to_string(taken.dropped) + " units")), ended);
    };
    if (!output.send(pcapng::sectionHeader(line, operatingSystemName(), std::string("kiv_proxy ") + kProgramVersion),
                     ended)
        || !output.send(pcapng::interfaceDescription(pcapng::kLinkTypeUser0, line, kInterfaceDescription), ended)
        || !output.send(captureBlock(began), ended))
        return ended == CaptureEnd::ByteLimit && output.close(dropped) ? ended : CaptureEnd::Failed;
    for (;;) {
        pollfd watched[] = {{client, POLLIN | POLLRDHUP, 0}, {queue->readyDescriptor(), POLLIN, 0}};
        int timeout = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = static_cast<int>(std::max<long long>(left, 0));
        }
        const int ready = ::poll(watched, 2, timeout);
        if (ready < 0 && errno != EINTR)
            return CaptureEnd::Failed;
        if (watched[1].revents != 0 && !sendTaken())
            break; // the byte limit, or a client that takes nothing
        if (watched[0].revents & (POLLERR | POLLNVAL))
            return CaptureEnd::Failed;
        if (watched[0].revents != 0) {
            if (const std::optional<CaptureEnd> end = clientState(client)) {
                ended = *end;
                if (ended == CaptureEnd::ClientEnded)
                    (void)sendTaken();
                break;
            }
        }
        if (Clock::now() >= deadline) {
            ended = CaptureEnd::TimeLimit;
            (void)sendTaken();
            break;
        }
    }
    if (ended == CaptureEnd::Failed || !output.close(dropped))
        return CaptureEnd::Failed;
    return ended;
}

} // namespace kiv_proxy
