#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "serial/PacketReader.h"
#include "serial/ProxySerialPort.h"

namespace Proxy {

// The transport the service creates. It starts in the confirmed-frame
// protocol and switches by itself to the packet protocol when the terminal
// sends FE FD or FE FC; only setProtocolType switches it back.
//
// Packet protocol: each packet carries a new 64-bit identifier; the receiver
// answers FE FC + that identifier. Writers wait only for their own
// identifier, so several may have packets outstanding at once.
class NonBtpSerialPortTransport : public ProxySerialPort {
public:
    explicit NonBtpSerialPortTransport(const std::string& serialPortName);

    using ProxySerialPort::read;

    // Packets: up to 5 attempts, each with a new identifier and its own wait
    // for the acknowledgement; returns the length, or throws LibMisc::EWriteData
    // (SerialPort::WriteStalled, without further attempts, when the line
    // takes nothing for the confirmation time-out).
    int write(const unsigned char* data, size_t length) override;
    // Packets: the payload bytes placed in the buffer (0 for acknowledgements,
    // refused input, an empty payload and a line quiet for the quiet limit).
    // A packet is acknowledged when the next read begins, so that its payload
    // is handed on before the line is written to.
    int read(unsigned char* buffer, size_t capacity) override;
    // Packets: one attempt with its shorter wait; the length when
    // acknowledged, else 0.
    // Confirmed frames: the confirmed write, time-out and exception included.
    int writeNotBloking(const unsigned char* data, size_t length) override;

    // How long write waits for each attempt's acknowledgement (2000 ms unless
    // set) and writeNotBloking for its one (1000 ms unless set).
    void setAcknowledgementWaits(unsigned writeMs, unsigned notBlockingMs);

    // Sends one packet with a new identifier and returns it without waiting.
    virtual uint64_t writePacket(const unsigned char* data, size_t length);

protected:
    // Waits for the acknowledgement of `id` and collects it.
    bool _waitWrite(uint64_t id, unsigned milliseconds);
    void _addPacketId(uint64_t id);

private:
    using Clock = std::chrono::steady_clock;

    int _deliver(const SerialLink::PacketResult& result, unsigned char* buffer);
    void _sendOwedAcknowledgement();

    std::atomic<unsigned> _writeAcknowledgementWaitMs{2000};
    std::atomic<unsigned> _notBlockingAcknowledgementWaitMs{1000};
    std::mutex _ackLock;
    // Writers waiting, by identifier: the reader posts the semaphore (on the
    // writer's stack) under _ackLock and removes it, so a writer woken needs
    // no lock and one that timed out finds out under the lock whether it was
    // posted meanwhile.
    std::unordered_map<uint64_t, sem_t*> _waiting;
    // Arrived before their writer waited for them.
    std::unordered_set<uint64_t> _acknowledged;
    // Arrival order of the identifiers above, for pruning.
    std::deque<std::pair<Clock::time_point, uint64_t>> _arrivals;
    // For the packet read last; guarded by _readLock.
    std::vector<uint8_t> _owedAcknowledgement;
};

} // namespace Proxy
