#pragma once

#include <mutex>

#include <spdlog/common.h>

namespace logger {

// The lines a sink keeps until the logger flushes, written without the sink's
// lock: a thread that logs into the sink never waits for another thread's
// write. The writes keep the order of their flushes; whoever changes where
// they go (a new day's file) holds writeLock() while it does.
class HeldLines {
public:
    // Under the sink's lock.
    spdlog::memory_buf_t& held() { return _held; }
    // Taken after the sink's lock, never before it.
    std::mutex& writeLock() { return _writing; }

    // From a sink's flush_, with its lock `sinkLock` held (and held again on
    // return): hands what is held to `write`, which runs without that lock.
    template <class Write>
    void flush(std::mutex& sinkLock, Write write)
    {
        std::unique_lock<std::mutex> inOrder(_writing);
        _out.append(_held.data(), _held.data() + _held.size());
        _held.clear();
        sinkLock.unlock();
        try {
            writeAndEmpty(_out, write);
        } catch (...) {
            inOrder.unlock();
            sinkLock.lock();
            throw;
        }
        inOrder.unlock();
        sinkLock.lock();
    }

    // With the sink's lock and writeLock() held: hands what is held to
    // `write` at once, as before the file it goes to changes.
    template <class Write>
    void writeHeld(Write write)
    {
        writeAndEmpty(_held, write);
    }

private:
    // Lines a write failed on are dropped, never written twice.
    template <class Write>
    static void writeAndEmpty(spdlog::memory_buf_t& lines, Write& write)
    {
        try {
            write(const_cast<const spdlog::memory_buf_t&>(lines));
        } catch (...) {
            lines.clear();
            throw;
        }
        lines.clear();
    }

    spdlog::memory_buf_t _held;
    std::mutex _writing;
    spdlog::memory_buf_t _out; // being written; under _writing
};

} // namespace logger
