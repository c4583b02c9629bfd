#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <spdlog/common.h>

namespace logger {

// While one lives on a thread, a flush of that thread that finds another
// thread writing the sink leaves its lines to that thread instead of waiting
// for the write: they go out right after it, in the order logged. Without
// one, a flush returns only once its lines are written.
class LeaveLinesToWriter {
public:
    LeaveLinesToWriter() { ++depth(); }
    ~LeaveLinesToWriter() { --depth(); }
    LeaveLinesToWriter(const LeaveLinesToWriter&) = delete;
    LeaveLinesToWriter& operator=(const LeaveLinesToWriter&) = delete;

    static bool active() { return depth() > 0; }

private:
    static int& depth()
    {
        static thread_local int value = 0;
        return value;
    }
};

// The lines a sink keeps until the logger flushes, written without the sink's
// lock: a thread that logs into the sink never waits for another thread's
// write. One thread writes at a time and takes, after its write, what other
// threads flushed meanwhile, so the writes keep the order of the lines.
// Whoever changes where they go (a new day's file) does it with no write in
// progress (whileNotWriting).
class HeldLines {
public:
    // Held beyond this while another thread writes, a flush waits for the
    // write even where it could leave its lines (a sink nobody reads must not
    // let them grow without end).
    static constexpr size_t kMaxLeft = 256 * 1024;

    // Under the sink's lock.
    spdlog::memory_buf_t& held() { return _held; }

    // From a sink's flush_, with its lock `sinkLock` held (and held again on
    // return): hands what is held to `write`, which runs without that lock.
    // A failed write drops its lines (never written twice) and throws.
    template <class Write>
    void flush(std::mutex& sinkLock, Write write)
    {
        std::unique_lock<std::mutex> lock(sinkLock, std::adopt_lock);
        // The first write that takes what is held now; what is being written already has its own.
        const uint64_t mine = _held.size() != 0 ? _taken + 1 : _taken;
        if (_writing && _held.size() != 0)
            _more = true;
        try {
            while (_written < mine) {
                if (!_writing)
                    _writeWhileMore(lock, write);
                else if (LeaveLinesToWriter::active() && _held.size() < kMaxLeft)
                    break;
                else
                    _done.wait(lock);
            }
        } catch (...) {
            lock.release();
            throw;
        }
        lock.release();
    }

    // With the sink's lock `sinkLock` held (and held again on return): waits
    // until no thread writes, then runs `change` without releasing the lock,
    // so no write starts meanwhile. `change` may write what is held
    // (writeHeld) before the place the lines go changes.
    template <class Change>
    void whileNotWriting(std::mutex& sinkLock, Change change)
    {
        std::unique_lock<std::mutex> lock(sinkLock, std::adopt_lock);
        _done.wait(lock, [this] { return !_writing; });
        lock.release();
        change();
    }

    // With the sink's lock held and no thread writing (whileNotWriting, or
    // the sink's last moments): hands what is held to `write` at once.
    template <class Write>
    void writeHeld(Write write)
    {
        const uint64_t taken = ++_taken;
        try {
            writeAndEmpty(_held, write);
        } catch (...) {
            _finish(taken);
            throw;
        }
        _finish(taken);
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

    // Writes what is held, and again as long as other threads left lines
    // meanwhile; `lock` is released during each write.
    template <class Write>
    void _writeWhileMore(std::unique_lock<std::mutex>& lock, Write& write)
    {
        _writing = true;
        do {
            _more = false;
            _out.append(_held.data(), _held.data() + _held.size());
            _held.clear();
            const uint64_t taken = ++_taken;
            lock.unlock();
            try {
                writeAndEmpty(_out, write);
            } catch (...) {
                lock.lock();
                _writing = false;
                _finish(taken);
                throw;
            }
            lock.lock();
            _finish(taken);
        } while (_more);
        _writing = false;
        _done.notify_all();
    }

    // Under the sink's lock: the lines of write `taken` are out (or dropped).
    void _finish(uint64_t taken)
    {
        _written = taken;
        _done.notify_all(); // no system call while nobody waits
    }

    spdlog::memory_buf_t _held;
    spdlog::memory_buf_t _out; // being written, by the thread whose _writing it is
    bool _writing = false;     // a thread writes _out
    bool _more = false;        // lines were left to that thread during its write
    uint64_t _taken = 0;       // writes that took lines from _held
    uint64_t _written = 0;     // of them, ended
    std::condition_variable _done;
};

} // namespace logger
