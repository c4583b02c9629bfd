/*
 * Starts a program with its standard output and error written to two files in outputDir. The
 * program's environment is the test's own, with the given entries replacing any of the same name.
 * Every string and pointer array is built before the fork, so the child only sets its death
 * signal, redirects output and execs, exiting with 127 if exec fails. waitExit polls waitpid
 * without blocking and records the status once. terminate sends SIGTERM, waits up to five seconds,
 * then sends SIGKILL, and the destructor calls it.
 */
#include "tests/support/Process.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kiv_test {

namespace {

// The name is the part before the first '='; an entry with no '=' is its own name.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The test's environment with `added` in place of entries of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& added)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string name = nameOf(*entry);
        // With added = {"HOME=/x"}, the inherited HOME entry is skipped here and HOME=/x is
        // appended below.
        if (std::none_of(added.begin(), added.end(), [&](const std::string& a) { return nameOf(a) == name; }))
            result.emplace_back(*entry);
    }
    result.insert(result.end(), added.begin(), added.end());
    return result;
}

std::vector<char*> pointersTo(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (const auto& text : strings)
        pointers.push_back(const_cast<char*>(text.c_str()));
    // execve needs both arrays terminated by a null pointer.
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputDir,
                           const std::vector<std::string>& environment)
    : _outPath(outputDir + "/stdout"), _errPath(outputDir + "/stderr")
{
    // Built before the fork: the child only execs.
    const std::vector<std::string> variables = environmentWith(environment);
    std::vector<char*> args = pointersTo(argv);
    std::vector<char*> envp = pointersTo(variables);
    // The child inherits these before dup2; the parent closes its own copies after the fork.
    const int out = open(_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    _pid = fork();
    if (_pid == 0) {
        // A test run that is killed must not leave a service holding the lock.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out, 1);
        dup2(err, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(out);
    close(err);
}

ChildProcess::~ChildProcess() { terminate(); }

bool ChildProcess::waitExit(std::chrono::milliseconds limit)
{
    if (_ended)
        return true;
    int raw = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, so only a return equal to _pid marks
    // the end.
    _ended = waitFor([&] { return waitpid(_pid, &raw, WNOHANG) == _pid; }, limit);
    if (_ended)
        _status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return _ended;
}

void ChildProcess::terminate()
{
    // Nothing to do if fork failed (pid -1) or the child was already reaped.
    if (_pid <= 0 || _ended)
        return;
    kill(_pid, SIGTERM);
    if (!waitExit(5s)) {
        kill(_pid, SIGKILL);
        waitExit(5s);
    }
}

} // namespace kiv_test
