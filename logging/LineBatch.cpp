/*
 * Passes each line to every sink, then decides whether to flush the sinks now or hold the line. A
 * warning or worse flushes and waits for the write, a line inside a batch stays held while the
 * shared byte count is below kMaxHeldBytes, and any other line flushes while leaving its lines to
 * a thread already writing. tBatchDepth counts each thread's nested batches, while gHeld and
 * gHeldBytes are shared by all threads and reset by every flush.
 */
#include "logging/LineBatch.h"

#include <atomic>

#include "logging/HeldLines.h"
#include "logging/Logger.h"

namespace logger {

namespace {

thread_local int tBatchDepth = 0;
// Set after a line went into the sinks unflushed, cleared before a flush:
// a line added while the sinks are flushed sets it again.
std::atomic<bool> gHeld{false};
std::atomic<size_t> gHeldBytes{0};

class BatchingLogger final : public spdlog::logger {
public:
    using spdlog::logger::logger;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        for (auto& sink : sinks_) {
            if (!sink->should_log(message.level))
                continue;
            try {
                sink->log(message);
            } catch (const std::exception& e) {
                err_handler_(e.what());
            }
        }
        // fetch_add returns the count before this line, so its size is added again: 30000 bytes
        // held plus a 3000-byte line gives 33000, past 32768, so even a batched line flushes.
        const size_t held = gHeldBytes.fetch_add(message.payload.size()) + message.payload.size();
        if (message.level >= spdlog::level::warn) {
            flush_(); // written before the call returns
            return;
        }
        if (tBatchDepth > 0 && held < kMaxHeldBytes) {
            gHeld.store(true);
            return;
        }
        const LeaveLinesToWriter leave;
        flush_();
    }

    void flush_() override
    {
        // Cleared before the sinks flush, so a line another thread holds during the flush sets
        // them again.
        gHeld.store(false);
        gHeldBytes.store(0);
        spdlog::logger::flush_();
    }
};

} // namespace

LineBatch::LineBatch() { ++tBatchDepth; }

LineBatch::~LineBatch()
{
    if (--tBatchDepth == 0)
        writeBatchedLines();
}

void writeBatchedLines()
{
    if (gHeld.load() && Log::s_CoreLogger) {
        const LeaveLinesToWriter leave;
        Log::s_CoreLogger->flush();
    }
}

void waitForLoggedLines()
{
    if (Log::s_CoreLogger)
        Log::s_CoreLogger->flush();
}

std::shared_ptr<spdlog::logger> makeBatchingLogger(std::string name, spdlog::sinks_init_list sinks)
{
    return std::make_shared<BatchingLogger>(std::move(name), sinks);
}

} // namespace logger
