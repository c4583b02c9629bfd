// kiv_proxy --check-config on the real binary: what it prints, its exit
// status, and that it leaves the configuration directory as it found it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sys/stat.h>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace kiv_test;

// KIV_PROXY_BIN is supplied to the build as the path of the real binary; each test below runs that
// binary as a child process.
const std::string kBinary = KIV_PROXY_BIN;

// What a start runs with when the file sets ServerPort = 11000 and nothing else.
const char* const kValues = "AutoDetect = no\n"
                            "SerialPortName = ttyACM0\n"
                            "ConfirmationTimeout = 3000\n"
                            "ServerPort = 11000\n"
                            "FileTransferServerPort = 10115\n"
                            "LogsDir = \n"
                            "LogLevel = 2\n"
                            "HexDump = no\n"
                            "BufferSize = 8192\n"
                            "blServerPort = 12500\n"
                            "blServerIp2Connect = 127.0.0.1\n"
                            "blServerPort2Connect = 12500\n"
                            "UdpVpnIp = 0.0.0.0\n"
                            "UdpVpnPort = 12556\n"
                            "UdpVpnTimeout = 5\n"
                            "ServerIp = 127.0.0.1\n"
                            "blServerIp = 127.0.0.1\n"
                            "FileTransferServerIp = 127.0.0.1\n"
                            "CashierRequestTimeout = 30\n"
                            "MetricsFile = \n"
                            "StopTimeout = 90\n"
                            "DnsServerIp = 127.0.0.1\n"
                            "UploadDir = \n"
                            "CashierChunkTimeout = 5\n";

// kValues with the value of `key` replaced.
std::string valuesWith(std::string values, const std::string& key, const std::string& value)
{
    // Searching for the key with a newline before it matches only a whole key. For example,
    // "\nServerPort = " cannot match inside "blServerPort = 12500" or "FileTransferServerPort =
    // 10115". The +1 then steps past that newline.
    const size_t at = values.find("\n" + key + " = ") + 1;
    // Replaces the rest of that line up to its newline. For example, a value of "9" for LogLevel
    // turns "LogLevel = 2" into "LogLevel = 9".
    return values.replace(at, values.find('\n', at) - at, key + " = " + value);
}

std::string defaultValues()
{
    std::string values = kValues;
    // 18 is the length of "ServerPort = 11000" (10 + 3 + 5). The first match is the ServerPort
    // line itself, because the other port lines hold other values. The result is kValues with the
    // default port 10500.
    return values.replace(values.find("ServerPort = 11000"), 18, "ServerPort = 10500");
}

// Every entry under `dir` with its size and modification time.
std::set<std::string> snapshot(const std::string& dir)
{
    // Each entry becomes one string of path, size and nanosecond modification time. Comparing two
    // sets therefore shows any entry that was created, removed, resized or touched. If stat fails,
    // its zeros are recorded.
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat info {};
        stat(entry.path().c_str(), &info);
        entries.insert(entry.path().string() + " " + std::to_string(info.st_size) + " "
            + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec));
    }
    return entries;
}

struct CheckRun {
    int status;
    std::string out;
};

// The child runs in a fresh temporary directory, which is discarded on return. Anything must be
// printed on standard output, because standard error is expected to stay empty.
CheckRun checkConfig(const std::vector<std::string>& args)
{
    const TempDir output;
    ChildProcess check(args, output.path());
    EXPECT_TRUE(check.waitExit());
    EXPECT_EQ(check.err(), "");
    return {check.status(), check.out()};
}

TEST(ConfigCheck, PrintsTheValuesAStartUsesAndWhatItWouldRepairChangingNothing)
{
    // values must be the exact start of the output. Each problem must appear as a whole line after
    // it, with @ standing for the file's path.
    const struct {
        const char* name;
        std::optional<std::string> file; // none: no file
        int status;
        std::string values;
        std::vector<std::string> problems; // each on a line of its own, after the values
    } cases[] = {
        {"complete", "[Proxy]\n" + std::string(kValues), 0, kValues, {"no problems found"}},
        {"incomplete", "[Proxy]\nServerPort = 11000\n", 0, kValues,
            {"note: AutoDetect is missing; a start adds it with its default: AutoDetect = no",
                "note: CashierRequestTimeout is missing; a start adds it with its default: "
                "CashierRequestTimeout = 30"}},
        {"unparsable", "[Proxy\nServerPort = 11000\n", 1, defaultValues(),
            {"error: @ cannot be parsed (Section not ended on line 1); a start keeps it as @.bad and runs with the "
             "defaults above"}},
        {"unusable value", "[Proxy]\nServerPort = abc\nBufferSize = 4096\n", 1, defaultValues(),
            {"error: ServerPort: 'abc' is unusable (Option 'ServerPort' parsing failed: stoull); expected a whole "
             "number; used instead: ServerPort = 10500",
                "error: @ is not used (Option 'ServerPort' parsing failed: stoull); a start keeps it as @.bad and "
                "runs with the defaults above"}},
        {"values the service replaces",
            "[Proxy]\n"
                + valuesWith(valuesWith(valuesWith(valuesWith(kValues, "LogLevel", "9"), "BufferSize", "16000"),
                                            "CashierRequestTimeout", "0"),
                    "CashierChunkTimeout", "61"),
            1, kValues,
            {"error: LogLevel: 9 is not used as written; the service uses 2 (a level from 0 (trace) to 6 (off); any "
             "other number means info)",
                "note: BufferSize: 16000 is not used as written; the service uses 8192 (2048 to 64000 bytes, of which "
                "the line takes 8192 at most; outside that range the size in use stays until the terminal sets one)",
                "error: CashierRequestTimeout: 0 is not used as written; the service uses 30 (1 to 600 seconds; 30 "
                "otherwise)",
                "error: CashierChunkTimeout: 61 is not used as written; the service uses 5 (1 to 60 seconds; 5 "
                "otherwise)"}},
        {"no file", std::nullopt, 1, defaultValues(),
            {"error: @ does not exist (No such file or directory); a start creates it with the defaults above"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string configDir = dir / "config";
        const std::string path = configDir + "/ProxyConfig.ini";
        fs::create_directory(configDir);
        // In the "no file" case the configuration directory stays empty.
        if (c.file)
            std::ofstream(path) << *c.file;
        const auto before = snapshot(dir.path());

        const CheckRun run = checkConfig({kBinary, "--check-config", configDir});

        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out.substr(0, c.values.size()), c.values) << run.out;
        for (std::string problem : c.problems) {
            // Every @ in the expected line is replaced, not only the first one.
            for (size_t at; (at = problem.find('@')) != std::string::npos;)
                problem.replace(at, 1, path);
            // The search starts at the last newline of the values. The leading and trailing
            // newlines then match only a whole line after them, never text inside the values.
            EXPECT_NE(run.out.find("\n" + problem + "\n", c.values.size() - 1), std::string::npos) << run.out;
        }
        // The snapshot covers dir, so a .bad copy, a created file or a logs directory would each
        // show here.
        EXPECT_EQ(snapshot(dir.path()), before) << "no file or directory is created or changed";
        if (c.file) {
            EXPECT_EQ(readFile(path), *c.file);
        }
    }
}

// A time-out with a range is used as written inside it and means its default
// outside, with an error.
TEST(ConfigCheck, ATimeOutOutsideItsRangeMeansItsDefault)
{
    // The cases sit on each side of both ends of a range: 99 and 100, 9999 and 10000, and 600 and
    // 601. StopTimeout's lower end, 0, is itself in range.
    const char* const confirmation = "100 to 9999 milliseconds; 3000 otherwise";
    const char* const stop = "0 (stop at once) to 600 seconds; 90 otherwise";
    const struct {
        const char* key;
        const char* written;
        const char* inUse;
        const char* rule;
    } cases[] = {
        {"ConfirmationTimeout", "0", "3000", confirmation},
        {"ConfirmationTimeout", "99", "3000", confirmation},
        {"ConfirmationTimeout", "100", "100", confirmation},
        {"ConfirmationTimeout", "9999", "9999", confirmation},
        {"ConfirmationTimeout", "10000", "3000", confirmation},
        {"StopTimeout", "0", "0", stop},
        {"StopTimeout", "600", "600", stop},
        {"StopTimeout", "601", "90", stop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.written);
        TempDir dir;
        // Here the temporary directory itself is the configuration directory.
        std::ofstream(dir / "ProxyConfig.ini") << "[Proxy]\n" << valuesWith(kValues, c.key, c.written);

        const CheckRun run = checkConfig({kBinary, "--check-config", dir.path()});

        // A case counts as replaced when the value in use differs from the one written. For
        // example, "99" becomes "3000", which gives status 1 and one error line. "100" stays
        // "100", which gives status 0.
        const bool replaced = std::string(c.written) != c.inUse;
        EXPECT_EQ(run.status, replaced ? 1 : 0);
        // The whole output is compared: the values with the one in use, followed by exactly one
        // closing line.
        EXPECT_EQ(run.out,
            valuesWith(kValues, c.key, c.inUse)
                + (replaced ? "error: " + std::string(c.key) + ": " + c.written
                            + " is not used as written; the service uses " + c.inUse + " (" + c.rule + ")\n"
                            : std::string("no problems found\n")));
    }
}

TEST(ConfigCheck, MissingDirectoryIsAnErrorAndStaysMissing)
{
    TempDir dir;
    const std::string configDir = dir / "missing";
    const CheckRun run = checkConfig({kBinary, "--check-config", configDir});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("\nerror: " + configDir + "/ProxyConfig.ini does not exist"), std::string::npos) << run.out;
    // The check must not create the directory it was pointed at.
    EXPECT_FALSE(fs::exists(configDir));
}

TEST(ConfigCheck, ConfigurationDirectoryDefaultsToTheExecutables)
{
    TempDir dir;
    const std::string binary = dir / "kiv_proxy";
    // The hard link places the binary inside dir, so the default configuration directory is dir.
    fs::create_hard_link(kBinary, binary);
    std::ofstream(dir / "ProxyConfig.ini") << "[Proxy]\n" << kValues;
    const auto before = snapshot(dir.path());

    // Both a missing argument and an empty one fall back to the executable's directory.
    for (const auto& args : {std::vector<std::string>{binary, "--check-config"}, {binary, "--check-config", ""}}) {
        const CheckRun run = checkConfig(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, std::string(kValues) + "no problems found\n");
    }
    EXPECT_EQ(snapshot(dir.path()), before) << "nothing, logs/ included, is created beside the executable";
}

} // namespace
