/*
 * Runs the configuration check. It inspects the file at configPath, then prints every key with the
 * value a start would run with, followed by notes and errors drawn from the inspection and from
 * replacedSettings. keyLine renders each key through the INI option writer, so printed lines match
 * the file's own syntax.
 */
#include "control/ConfigCheck.h"

#include <sstream>
#include <vector>

#include "config/ProxyConfig.h"
#include "config/ProxyConfigKeys.h"
#include "config/option.h"
#include "service/SettingsInUse.h"

namespace kiv_proxy {

namespace {

using File = ProxyConfigFindings::File;

// The key as the file would have it, with the value the service runs with.
std::string keyLine(const ProxyConfigKey& key, const ProxyConfig& config)
{
    // The option starts empty, and writeKey fills it with the value the config holds for this key.
    inicpp::option option(key.name, std::string());
    writeKey(key, config, option);
    std::ostringstream line;
    line << option;
    std::string text = line.str();
    text.pop_back(); // the writer's line feed
    return text;
}

// Describes what a value of the key's type must look like; text keys fall through to the hint
// about escaping.
const char* expected(ProxyConfigType type)
{
    switch (type) {
    case ProxyConfigType::boolean:
        return "yes or no";
    case ProxyConfigType::number:
        return "a whole number";
    case ProxyConfigType::text:
        break;
    }
    return "one value (a ',' or ':' in it is written '\\,' or '\\:')";
}

// Joins values as 'a', 'b'; an empty list gives an empty string.
std::string quoted(const std::vector<std::string>& values)
{
    std::string text;
    for (const std::string& value : values)
        text += (text.empty() ? "'" : ", '") + value + "'";
    return text;
}

// What a start does with the file, when it does not simply use it.
std::string fileProblem(const ProxyConfigFindings& findings, const std::string& path)
{
    // Only unparsable and rejected files are kept aside as .bad. A missing file is created, and
    // for an unreadable one no remedy is stated.
    const std::string replaced = "; a start keeps it as " + path + ".bad and runs with the defaults above";
    switch (findings.file) {
    case File::used:
        break;
    case File::missing:
        return path + " does not exist (" + findings.reason + "); a start creates it with the defaults above";
    case File::unreadable:
        return path + " cannot be read (" + findings.reason + ")";
    case File::unparsable:
        return path + " cannot be parsed (" + findings.reason + ")" + replaced;
    case File::rejected:
        return path + " is not used (" + findings.reason + ")" + replaced;
    }
    // Reached only for File::used, which checkConfig never passes here.
    return {};
}

// Linear search by key text; returns nullptr when the key has no replacement.
const ReplacedSetting* find(const std::vector<ReplacedSetting>& replaced, const char* key)
{
    for (const ReplacedSetting& value : replaced)
        if (std::string(value.key) == key)
            return &value;
    return nullptr;
}

} // namespace

int checkConfig(const std::string& configPath, std::ostream& out)
{
    const ProxyConfigInspection inspection = ProxyConfig::inspect(configPath);
    const ProxyConfig& config = inspection.config;
    const ProxyConfigFindings& findings = inspection.findings;

    const std::vector<ReplacedSetting> replaced = replacedSettings(config);
    for (const ProxyConfigKey& key : ProxyConfigKeys::rows) {
        // A replaced key prints its in-use value instead of its keyLine, so each key still appears
        // once, in table order.
        if (const ReplacedSetting* value = find(replaced, key.name))
            out << key.name << " = " << value->inUse << '\n';
        else
            out << keyLine(key, config) << '\n';
    }
    for (const ProxyConfigKey* key : findings.missingKeys)
        out << "note: " << key->name << " is missing; a start adds it with its default: " << keyLine(*key, config)
            << '\n';
    for (const std::string& ignored : findings.ignored)
        out << "note: " << ignored << " is not a setting of the service; a start ignores it\n";
    for (const auto& unusable : findings.unusableValues)
        out << "error: " << unusable.key->name << ": " << quoted(unusable.values) << " is unusable (" << unusable.reason
            << "); expected " << expected(unusable.key->type) << "; used instead: " << keyLine(*unusable.key, config)
            << '\n';
    bool replacedInError = false;
    for (const ReplacedSetting& value : replaced) {
        out << (value.error ? "error: " : "note: ") << describe(value) << '\n';
        replacedInError = replacedInError || value.error;
    }
    // Exactly one summary line at most: the file's problem, or the all-clear when the file is used
    // and nothing was missing, ignored or replaced.
    if (findings.file != File::used)
        out << "error: " << fileProblem(findings, configPath) << '\n';
    else if (findings.missingKeys.empty() && findings.ignored.empty() && replaced.empty())
        out << "no problems found\n";
    // A replacement flagged as an error, or a file not used as written, gives 1.
    return findings.file == File::used && !replacedInError ? 0 : 1;
}

} // namespace kiv_proxy
