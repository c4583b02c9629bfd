/*
 * Records each block written toward the terminal under one mutex and wakes any test waiting for a
 * count of writes. Tests choose what each write returns: a fixed integer, an exception, or a hold
 * that parks the writing thread until releaseWrites or 10 s. Reads return 0 and port settings are
 * ignored. The open flag lives outside the mutex as an atomic.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "serial/ISerialPortTrasport.h"

// Stands in for the serial transport: records every write and answers it
// with a chosen result or exception.
class FakeTransport : public LibMisc::ISerialPortTrasport {
public:
    using Bytes = std::vector<unsigned char>;

    // The write is recorded and waiters are woken before the hold, so a held write already counts
    // while its sender is blocked. When the hold ends, the chosen exception or result applies.
    int write(const unsigned char* data, size_t length) override
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _writes.emplace_back(data, data + length);
        _written.notify_all();
        // As a terminal slow to confirm: the write is recorded, then waits.
        _released.wait_for(lock, std::chrono::seconds(10), [this] { return !_holding; });
        if (_throwOnWrite)
            throw std::runtime_error("terminal did not confirm");
        return _writeResult;
    }

    void answerWritesWith(int result)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _writeResult = result;
    }
    void holdWrites()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _holding = true;
    }
    void releaseWrites()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _holding = false;
        }
        _released.notify_all();
    }
    void throwOnWrite()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _throwOnWrite = true;
    }

    // The writes so far once there are at least `count` (fewer after `timeout`).
    std::vector<Bytes> waitForWrites(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // Returns the writes so far even on timeout; callers compare the size with what they
        // waited for.
        _written.wait_for(lock, timeout, [&] { return _writes.size() >= count; });
        return _writes;
    }
    std::vector<Bytes> writes()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _writes;
    }

    bool isConnected() const override { return true; }
    int read(unsigned char*, size_t) override { return 0; }
    int read(std::vector<unsigned char>&) override { return 0; }
    // Goes through write, so non-blocking writes are recorded and held the same way.
    int writeNotBloking(const unsigned char* data, size_t length) override { return write(data, length); }
    bool open() override
    {
        _open = true;
        return true;
    }
    bool isOpen() const override { return _open; }
    void close() override { _open = false; }
    bool reopen() override { return open(); }
    void setSerialPortName(const std::string&) override {}
    std::string getSerialPortName() const override { return "fake"; }
    void setConfirmationTimeout(unsigned) override {}
    unsigned getConfirmationTimeout() const override { return 0; }
    bool setBaudRate(unsigned) override { return true; }
    unsigned getBaudRate() const override { return 115200; }

private:
    std::mutex _mutex;
    std::condition_variable _written;
    std::condition_variable _released;
    bool _holding = false;
    std::vector<Bytes> _writes;
    int _writeResult = 0;
    bool _throwOnWrite = false;
    // open, close and isOpen take no mutex, so the flag is atomic.
    std::atomic<bool> _open{true};
};
