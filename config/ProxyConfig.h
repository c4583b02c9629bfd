#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/schema.h"

// The configuration file could be neither created nor read, twice running.
// The caller (main) prints what() on standard error and exits non-zero.
class ProxyConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ProxyConfigKey;
struct ProxyConfigFindings;
struct ProxyConfigInspection;

// The service settings in ProxyConfig.ini. The file repairs itself: a missing
// file is created with the defaults, an incomplete one is completed and
// rewritten, an unreadable one is kept beside it as ProxyConfig.ini.bad and
// created anew. A rewrite replaces the file whole and never goes through a
// symbolic link: a linked file is read but not rewritten. What it logs before
// the log opens is written once it does.
class ProxyConfig {
public:
    // Builds the schema with `defaultLogsDir` as the default of LogsDir, then
    // loads. Throws ProxyConfigError (see load()).
    ProxyConfig(const std::string& configPath, const std::string& defaultLogsDir);
    // Loads without a schema; an incomplete file is then completed with the
    // schema of an empty LogsDir default. Throws ProxyConfigError (see load()).
    explicit ProxyConfig(const std::string& configPath);
    ProxyConfig(const ProxyConfig&) = default;
    ProxyConfig& operator=(const ProxyConfig&) = default;
    virtual ~ProxyConfig() = default;

    // Reads the file into the members, repairing it on the way; returns true.
    // Throws ProxyConfigError when the second attempt fails as well.
    bool load();
    // Writes the members back to the file, annotated (see ProxyConfigKey::saved).
    void save();

    // Reads the file as a start does (with an empty LogsDir default) but
    // repairs nothing: no file is created, completed, rewritten or moved and
    // nothing is logged. The values are those a start would run with.
    static ProxyConfigInspection inspect(const std::string& configPath);

    bool getAutoDetectEnable() const { return _autoDetect; }
    bool getHexDumpEnable() const { return _hexDump; }
    uint16_t getServerPort() const { return _serverPort; }
    uint16_t getFileTransferServerPort() const { return _fileTransferServerPort; }
    int32_t getConfirmationTimeout() const { return _confirmationTimeout; }
    int32_t getLogLevel() const { return _logLevel; }
    int32_t getBufferSize() const { return _bufferSize; }
    const std::string& getLogsPath() const { return _logsPath; }
    void setLogsPath(const std::string& path) { _logsPath = path; }
    const std::string& getSerialPort() const { return _serialPortName; }

    // The service description the dispatcher sends to the terminal.
    std::string getProxyInfo(int confirmationTimeout) const;

    // Read directly by the supervisor; named after their keys. The defaults of
    // every key are in ProxyConfigKeys.h; load() sets all members.
    int32_t blServerPort = 0;
    std::string blServerIp2Connect;
    std::string blServerPort2Connect;
    std::string UdpVpnIp;
    int32_t UdpVpnPort = 0;
    int32_t UdpVpnTimeout = 0;
    std::string ServerIp;
    std::string blServerIp;
    std::string FileTransferServerIp;
    int32_t CashierRequestTimeout = 0;
    std::string MetricsFile;
    int32_t StopTimeout = 0;
    std::string DnsServerIp;
    std::string UploadDir;
    int32_t CashierChunkTimeout = 0;

private:
    // Its rows point at the members.
    friend struct ProxyConfigKeys;

    // Loads nothing: for inspect().
    ProxyConfig(const std::string& configPath, inicpp::schema schema);

    void _readFile();
    void _takeDocument(inicpp::config document);
    void _listFindings(const inicpp::config& document, ProxyConfigFindings& findings) const;

    bool _autoDetect = false;
    bool _hexDump = false;
    uint16_t _serverPort = 0;
    uint16_t _fileTransferServerPort = 0;
    int32_t _confirmationTimeout = 0;
    int32_t _logLevel = 0;
    int32_t _bufferSize = 0;
    std::string _logsPath;
    std::string _serialPortName;
    std::string _configPath;
    inicpp::schema _schema;
    inicpp::config _config;
};

// What a start would make of the file, found by ProxyConfig::inspect().
struct ProxyConfigFindings {
    enum class File : std::uint8_t {
        used,       // read, at most completed with the missing keys
        missing,    // a start creates it with the defaults
        unreadable, // it cannot be opened
        unparsable, // a start keeps it as .bad and runs with the defaults
        rejected,   // a value is unusable: the same
    };
    struct UnusableValue {
        const ProxyConfigKey* key;
        std::vector<std::string> values; // as read, before any conversion
        std::string reason;
    };

    File file = File::used;
    // Why the file is not used: what a start logs, or the system's error.
    std::string reason;
    // Keys a start adds with their defaults, in table order.
    std::vector<const ProxyConfigKey*> missingKeys;
    std::vector<UnusableValue> unusableValues;
    // "[Section]" or "[Proxy] Key" that the service does not know and ignores.
    std::vector<std::string> ignored;
};

struct ProxyConfigInspection {
    ProxyConfig config;
    ProxyConfigFindings findings;
};
