#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "config/ProxyConfig.h"
#include "config/option.h"
#include "config/types.h"

// The keys of ProxyConfig.ini. Everything about a key is in its row of
// ProxyConfigKeys::rows: the schema, the file of defaults, the reader and
// save() all come from there.

enum class ProxyConfigType : std::uint8_t { boolean, number, text };

// The values a number key accepts; the reader fails on any other value as it
// fails on an unreadable one.
struct ProxyConfigRange {
    inicpp::unsigned_ini_t min = 0;
    inicpp::unsigned_ini_t max = std::numeric_limits<inicpp::unsigned_ini_t>::max();

    constexpr bool contains(inicpp::unsigned_ini_t value) const { return value >= min && value <= max; }
};

// The member of ProxyConfig that holds a key's value. A number is kept in an
// integer member cut to its width, or as its decimal text in a string member.
using ProxyConfigMember = std::variant<bool ProxyConfig::*, std::uint16_t ProxyConfig::*, std::int32_t ProxyConfig::*,
    std::string ProxyConfig::*>;

struct ProxyConfigKey {
    const char* name;
    ProxyConfigType type;
    // The value itself, not its INI text.
    const char* defaultValue;
    ProxyConfigMember member;
    // save() writes the member back; the keys the supervisor reads directly
    // keep the text the file has.
    bool saved;
    ProxyConfigRange range = {};
};

// A port number: a larger one would be cut to 16 bits, a port nobody configured.
inline constexpr ProxyConfigRange kPortRange = {0, 65535};

// Its default is replaced by the caller's logs directory.
inline constexpr char kLogsDirKey[] = "LogsDir";

struct ProxyConfigKeys {
    // In the order they are written.
    static constexpr ProxyConfigKey rows[] = {
        // yes: probe the serial devices for the terminal instead of opening SerialPortName.
        {"AutoDetect", ProxyConfigType::boolean, "no", &ProxyConfig::_autoDetect, true},
        // The terminal's device under /dev when not probing.
        {"SerialPortName", ProxyConfigType::text, "ttyACM0", &ProxyConfig::_serialPortName, true},
        // Milliseconds to wait for the terminal's confirmation of a frame; the
        // service takes 3000 for a value outside 100-9999.
        {"ConfirmationTimeout", ProxyConfigType::number, "3000", &ProxyConfig::_confirmationTimeout, true},
        // Cashier port for the POS application.
        {"ServerPort", ProxyConfigType::number, "10500", &ProxyConfig::_serverPort, true, kPortRange},
        // File transfer and log archives.
        {"FileTransferServerPort", ProxyConfigType::number, "10115", &ProxyConfig::_fileTransferServerPort, true, kPortRange},
        // Log directory; empty, unusable or unsafe means the one named on the command line.
        {kLogsDirKey, ProxyConfigType::text, "", &ProxyConfig::_logsPath, true},
        // 0 trace to 6 off; the service takes any other number as info.
        {"LogLevel", ProxyConfigType::number, "2", &ProxyConfig::_logLevel, true},
        // yes: dump the serial traffic into the log.
        {"HexDump", ProxyConfigType::boolean, "no", &ProxyConfig::_hexDump, true},
        // Bytes per read from a host connection; the service ignores a size outside 2048-64000.
        {"BufferSize", ProxyConfigType::number, "8192", &ProxyConfig::_bufferSize, true},
        // Local tunnel listener.
        {"blServerPort", ProxyConfigType::number, "12500", &ProxyConfig::blServerPort, false, kPortRange},
        // Kept for compatibility; not used.
        {"blServerIp2Connect", ProxyConfigType::text, "127.0.0.1", &ProxyConfig::blServerIp2Connect, false},
        // The port named to the terminal for local tunnel connections.
        {"blServerPort2Connect", ProxyConfigType::number, "12500", &ProxyConfig::blServerPort2Connect, false, kPortRange},
        // Address of the UDP/ICMP relay.
        {"UdpVpnIp", ProxyConfigType::text, "0.0.0.0", &ProxyConfig::UdpVpnIp, false},
        // Port of the UDP/ICMP relay.
        {"UdpVpnPort", ProxyConfigType::number, "12556", &ProxyConfig::UdpVpnPort, false, kPortRange},
        // Seconds the relay waits for a UDP or ICMP answer.
        {"UdpVpnTimeout", ProxyConfigType::number, "5", &ProxyConfig::UdpVpnTimeout, false},
        // Addresses the cashier port, the local tunnel listener and the file
        // transfer listen on. Their peers are on this machine: loopback by
        // default, so a file that cannot be read never opens them wider.
        {"ServerIp", ProxyConfigType::text, "127.0.0.1", &ProxyConfig::ServerIp, false},
        {"blServerIp", ProxyConfigType::text, "127.0.0.1", &ProxyConfig::blServerIp, false},
        {"FileTransferServerIp", ProxyConfigType::text, "127.0.0.1", &ProxyConfig::FileTransferServerIp, false},
        // Seconds a POS connection has to send the first byte of its request;
        // the service takes 30 for a value outside 1-600.
        {"CashierRequestTimeout", ProxyConfigType::number, "30", &ProxyConfig::CashierRequestTimeout, false},
        // File the service writes its metrics to every 15 s, for a textfile
        // collector; empty: none.
        {"MetricsFile", ProxyConfigType::text, "", &ProxyConfig::MetricsFile, false},
        // Seconds a stop waits for the sale in process, 0 not at all; the
        // service takes 90 for a value outside 0-600.
        {"StopTimeout", ProxyConfigType::number, "90", &ProxyConfig::StopTimeout, false},
        // Address name resolution listens on (port 9053); loopback, as above.
        {"DnsServerIp", ProxyConfigType::text, "127.0.0.1", &ProxyConfig::DnsServerIp, false},
        // Directory the terminal's uploads are written to; empty: the program's.
        {"UploadDir", ProxyConfigType::text, "", &ProxyConfig::UploadDir, false},
        // Seconds a POS connection may pause within a request it has begun;
        // the service takes 5 for a value outside 1-60.
        {"CashierChunkTimeout", ProxyConfigType::number, "5", &ProxyConfig::CashierChunkTimeout, false},
    };
};

// Sets the key's member from the option read for it.
void readKey(const ProxyConfigKey& key, const inicpp::option& option, ProxyConfig& config);
// Sets the option to the key's member.
void writeKey(const ProxyConfigKey& key, const ProxyConfig& config, inicpp::option& option);
