#include "config/ProxyConfig.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "config/ProxyConfigKeys.h"
#include "config/ProxyConfigSchema.h"
#include "config/Version.h"
#include "config/ini_syntax.h"
#include "config/parser.h"
#include "logging/StartupLog.h"

namespace {

// A file that can be neither created nor read fails the same way every time.
constexpr int kLoadAttempts = 2;

constexpr char kProxyInfoTemplate[] = "{\n"
                                    "   \"proxy\": {\n"
                                    "       \"serial_port\": \"%s\",\n"
                                    "       \"buffer_size\" : %d,\n"
                                    "       \"version\": \"%s\",\n"
                                    "       \"build_time\": \"%s\",\n"
                                    "       \"os_type\" : \"%s\",\n"
                                    "       \"os_version\" : \"%s\",\n"
                                    "       \"confirmation_timeout\" : %d,\n"
                                    "       \"supported_NonBtp\" : 1\n"
                                    "   },\n"
                                    "   \"config_version\": \"%s\",\n"
                                    "   \"file_srv_port\": %d,\n"
                                    "   \"gui_srv_port\": %d,\n"
                                    "   \"casher_port\": %d\n"
                                    "}";
const char* const kConfigVersion = "0.0.1";
constexpr int kFileServerPortReported = 0;
constexpr int kGuiServerPortReported = 0;
constexpr int kCashierPortReported = 40101;

// "dd.mm.yyyy" from the compiler's "Mmm dd yyyy".
std::string buildDate()
{
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string date = __DATE__;
    const int month = static_cast<int>(months.find(date.substr(0, 3)) / 3 + 1);
    char text[32];
    std::snprintf(text, sizeof text, "%02d.%02d.%s", std::atoi(date.substr(4, 2).c_str()), month,
        date.substr(7, 4).c_str());
    return text;
}

void logLoadError(const std::string& path, const std::string& reason)
{
    logger::logAtStart(spdlog::level::err, fmt::format("[Proxy config] Error load '{0}' files: {1}", path, reason));
}

// Moves a file that cannot be read out of the way of the defaults, replacing
// an older copy: what the operator wrote stays at hand. A directory stays
// where it is, and the next attempt fails on it again.
void keepUnreadableFile(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
        return;
    const std::string kept = path + ".bad";
    if (rename(path.c_str(), kept.c_str()) == 0)
        logger::logAtStart(spdlog::level::warn,
            fmt::format("[Proxy config] Config file '{0}' kept as '{1}'; the defaults replace it.", path, kept));
}

// Writes the document the arguments make, as the INI engine's save does,
// and says why when the file could not be written.
template <typename... Args>
void writeConfigFile(const std::string& path, const Args&... args)
{
    std::ostringstream text;
    inicpp::parser::save(args..., text);
    const int error = inicpp::parser::save_text(path, text.str());
    if (error == ELOOP)
        logger::logAtStart(spdlog::level::warn,
            fmt::format("[Proxy config] Config file '{}' is a symbolic link: it is read, never written.", path));
    else if (error != 0)
        logger::logAtStart(spdlog::level::warn,
            fmt::format("[Proxy config] Config file '{0}' cannot be written: {1}", path, std::strerror(error)));
}

// 0 when the file can be read, else the error that keeps it from being read.
// A directory opens as a stream but reads as nothing.
int unreadableBecause(const std::string& path)
{
    errno = 0;
    if (!std::ifstream(path))
        return errno != 0 ? errno : EIO;
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? EISDIR : 0;
}

} // namespace

ProxyConfig::ProxyConfig(const std::string& configPath, const std::string& defaultLogsDir)
    : _configPath(configPath)
    , _schema(proxyConfigSchema(defaultLogsDir))
{
    load();
}

ProxyConfig::ProxyConfig(const std::string& configPath) : _configPath(configPath) { load(); }

ProxyConfig::ProxyConfig(const std::string& configPath, inicpp::schema schema)
    : _configPath(configPath)
    , _schema(std::move(schema))
{
}

bool ProxyConfig::load()
{
    if (_schema.size() == 0) {
        try {
            _readFile();
            return true;
        } catch (const std::exception&) {
            // Without a schema a missing key cannot be filled in. With it the
            // file is completed, keeping its values, and whatever still fails
            // is logged below.
            _schema = proxyConfigSchema("");
        }
    }
    std::string reason;
    for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
        try {
            _readFile();
            return true;
        } catch (const std::exception& e) {
            reason = e.what();
            logLoadError(_configPath, reason);
            keepUnreadableFile(_configPath);
        }
    }
    throw ProxyConfigError("Cannot load configuration '" + _configPath + "': " + reason);
}

void ProxyConfig::_readFile()
{
    if (!std::ifstream(_configPath))
        writeConfigFile(_configPath, _schema);
    _takeDocument(inicpp::parser::load_file(_configPath));
    if (!_schema.all_mandatory()) {
        logger::logAtStart(spdlog::level::warn,
            fmt::format("[Proxy config] Config file '{}' is not full. Config overwrite.", _configPath));
        writeConfigFile(_configPath, _config, _schema);
    }
}

// The one way a document becomes the members, for a start and for inspect():
// checked against the schema, completed with the defaults of missing keys.
// When the check fails the members are left as they were.
void ProxyConfig::_takeDocument(inicpp::config document)
{
    _schema.validate_config(document, inicpp::schema_mode::relaxed);
    _config = std::move(document);
    const inicpp::section& proxy = _config[kProxyConfigSection];
    for (const ProxyConfigKey& key : ProxyConfigKeys::rows)
        readKey(key, proxy[key.name], *this);
}

ProxyConfigInspection ProxyConfig::inspect(const std::string& configPath)
{
    // A start runs with the defaults whenever it does not use the file.
    ProxyConfigInspection result {ProxyConfig(configPath, proxyConfigSchema("")), {}};
    ProxyConfig& config = result.config;
    ProxyConfigFindings& findings = result.findings;
    config._takeDocument(inicpp::config());

    if (const int error = unreadableBecause(configPath)) {
        findings.file = error == ENOENT ? ProxyConfigFindings::File::missing : ProxyConfigFindings::File::unreadable;
        findings.reason = std::strerror(error);
        return result;
    }
    inicpp::config document;
    try {
        document = inicpp::parser::load_file(configPath);
    } catch (const std::exception& e) {
        findings.file = ProxyConfigFindings::File::unparsable;
        findings.reason = e.what();
        return result;
    }
    config._listFindings(document, findings);
    try {
        config._takeDocument(document);
    } catch (const std::exception& e) {
        findings.file = ProxyConfigFindings::File::rejected;
        findings.reason = e.what();
    }
    return result;
}

// Key by key, where a start stops at the first value it cannot use.
void ProxyConfig::_listFindings(const inicpp::config& document, ProxyConfigFindings& findings) const
{
    const inicpp::section_schema& proxySchema = _schema[kProxyConfigSection];
    const bool hasProxy = document.contains(kProxyConfigSection);
    for (const ProxyConfigKey& key : ProxyConfigKeys::rows) {
        if (!hasProxy || !document[kProxyConfigSection].contains(key.name)) {
            findings.missingKeys.push_back(&key);
            continue;
        }
        const inicpp::option& read = document[kProxyConfigSection][key.name];
        inicpp::option converted = read;
        try {
            proxySchema[key.name].validate_option(converted);
        } catch (const std::exception& e) {
            findings.unusableValues.push_back({&key, read.get_list<inicpp::string_ini_t>(), e.what()});
        }
    }
    for (const auto& section : document) {
        if (section->get_name() != kProxyConfigSection) {
            findings.ignored.push_back(inicpp::syntax::section_header(section->get_name()));
            continue;
        }
        for (const auto& option : *section)
            if (!proxySchema.contains(option->get_name()))
                findings.ignored.push_back(std::string("[") + kProxyConfigSection + "] " + option->get_name());
    }
}

void ProxyConfig::save()
{
    inicpp::section& proxy = _config[kProxyConfigSection];
    for (const ProxyConfigKey& key : ProxyConfigKeys::rows)
        if (key.saved)
            writeKey(key, *this, proxy[key.name]);
    writeConfigFile(_configPath, _config, _schema);
}

std::string ProxyConfig::getProxyInfo(int confirmationTimeout) const
{
    utsname os {};
    uname(&os);
    const std::string osVersion = std::string(os.version) + "|" + os.domainname + "|" + os.machine + "|"
        + os.nodename + "|" + os.release;
    char text[1024];
    std::snprintf(text, sizeof text, kProxyInfoTemplate, _serialPortName.c_str(), _bufferSize, kProgramVersion,
        buildDate().c_str(), os.sysname, osVersion.c_str(), confirmationTimeout, kConfigVersion,
        kFileServerPortReported, kGuiServerPortReported, kCashierPortReported);
    return text;
}
