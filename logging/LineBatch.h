#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace logger {

// While a LineBatch lives on a thread, the lines it logs below warning level
// are held and written together, one write per sink instead of one per line,
// when its outermost batch ends or writeBatchedLines() is called. Whatever is
// held goes out at once, in the order logged, when any thread logs a line
// outside a batch or at warning level or above, or when the held text passes
// kMaxHeldBytes. A batch must not span a wait: the thread writes its lines
// before it waits (the waits on the terminal's line do so themselves). Lines
// held keep their place before those any thread logs after them.
//
// Only a warning or worse, and waitForLoggedLines(), wait for a write of
// another thread: otherwise what finds a sink being written leaves its lines
// to the thread writing it, which writes them next (see HeldLines).
class LineBatch {
public:
    LineBatch();
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;
};

constexpr size_t kMaxHeldBytes = 32 * 1024;

// Writes every line held so far, of every thread, or leaves it to the thread
// writing a sink; one atomic load when none is held.
void writeBatchedLines();

// Returns once every line logged so far, by every thread, is written (or its
// write failed): before the service shows anything that the log must explain.
void waitForLoggedLines();

// The application logger over `sinks`: it flushes them after every line
// unless the line is held by a batch. Sinks keep lines until flushed.
std::shared_ptr<spdlog::logger> makeBatchingLogger(std::string name, spdlog::sinks_init_list sinks);

} // namespace logger
