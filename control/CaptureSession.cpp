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

constexpr std::chrono::milliseconds kGathering{20};

LineRecord eventRecord(std::string text)
{
    LineRecord record;
    record.realtimeNs = line_capture::realtimeNs();
    record.bytes.assign(text.begin(), text.end());
    return record;
}

// Gathers blocks while the byte limit leaves room for them and for the
// closing statistics block, and sends what it gathered in one go.
class CaptureOutput {
public:
    CaptureOutput(int client, const CaptureLimits& limits) : _client(client), _limits(limits) {}

    // False once the limit is reached (`ended` ByteLimit): the block is left out.
    bool add(const std::string& block, CaptureEnd& ended)
    {
        if (_limits.maxBytes != 0 && _written + _pending.size() + block.size() + kClosingSize > _limits.maxBytes) {
            ended = CaptureEnd::ByteLimit;
            return false;
        }
        _pending += block;
        return true;
    }

    // False (`ended` Failed) when the client took it not within the stall limit.
    bool flush(CaptureEnd& ended)
    {
        if (!sendAll(_client, _pending.data(), _pending.size(), _limits.stall)) {
            ended = CaptureEnd::Failed;
            return false;
        }
        _written += _pending.size();
        _pending.clear();
        return true;
    }

    bool close(uint64_t dropped)
    {
        CaptureEnd ended;
        _pending += pcapng::interfaceStatistics(line_capture::realtimeNs(), dropped);
        return flush(ended);
    }

private:
    static inline const size_t kClosingSize = pcapng::interfaceStatistics(0, 0).size();

    const int _client;
    const CaptureLimits& _limits;
    std::string _pending;
    uint64_t _written = 0;
};

// Whether the client ended its input (orderly) or failed; nothing while it
// is still there. What it sends besides is dropped, a chunk per wake-up, so
// a client that keeps sending cannot hold the session here.
std::optional<CaptureEnd> clientState(int client)
{
    char ignored[256];
    const ssize_t received = ::recv(client, ignored, sizeof ignored, 0);
    if (received == 0)
        return CaptureEnd::ClientEnded;
    if (received > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return std::nullopt;
    return CaptureEnd::Failed;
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

CaptureEnd streamCapture(int client, const CaptureLimits& limits, const std::string& device,
                         const std::function<void()>& attached)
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
    attached();
    if (!attachment) {
        (void)sendAll(client, kCapturesBusyAnswer, sizeof kCapturesBusyAnswer - 1, limits.stall);
        return CaptureEnd::Busy;
    }
    const auto deadline = limits.duration.count() == 0 ? Clock::time_point::max() : Clock::now() + limits.duration;
    CaptureOutput output(client, limits);
    CaptureEnd ended = CaptureEnd::Failed;
    uint64_t dropped = 0;
    // What was queued, and the count of what was dropped since, sent in one go.
    const auto sendTaken = [&] {
        CaptureQueue::Taken taken = queue->take();
        bool room = true;
        for (const SharedLineRecord& record : taken.records)
            if (!(room = output.add(captureBlock(*record), ended)))
                break;
        dropped += taken.dropped;
        if (room && taken.dropped != 0)
            room = output.add(captureBlock(eventRecord("dropped " + std::to_string(taken.dropped) + " units")), ended);
        return output.flush(ended) && room;
    };
    // Statistics need the interface described: a limit too small for that is no capture.
    const bool described =
        output.add(pcapng::sectionHeader(line, operatingSystemName(), std::string("kiv_proxy ") + kProgramVersion),
                   ended)
        && output.add(pcapng::interfaceDescription(pcapng::kLinkTypeUser0, line, kInterfaceDescription), ended);
    const bool headed = described && output.add(captureBlock(began), ended);
    if (!output.flush(ended) || !headed)
        return described && ended == CaptureEnd::ByteLimit && output.close(dropped) ? ended : CaptureEnd::Failed;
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
        if (watched[1].revents != 0) {
            // A sale's units come within a few milliseconds: gathered, they
            // cost the line's host one wake-up of this thread and its client.
            (void)waitForEvents(client, POLLIN | POLLRDHUP, kGathering);
            if (!sendTaken())
                break; // the byte limit, or a client that takes nothing
        }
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
