/*
 * Builds the INI schema from the key table: one optional section, then one optional single-valued
 * option per row in table order. Each option is typed by the row's type and defaulted from the
 * row's default text, except LogsDir, which takes the caller's directory. Number options also get
 * a validator built from the row's range.
 */
#include "config/ProxyConfigSchema.h"

#include <cstring>

#include "config/ProxyConfigKeys.h"
#include "config/ini_syntax.h"

namespace {

template <typename T>
inicpp::option_schema_params<T> optionParams(const ProxyConfigKey& key, const std::string& defaultValue)
{
    inicpp::option_schema_params<T> params;
    params.name = key.name;
    params.requirement = inicpp::option_requirement::optional;
    params.arity = inicpp::option_arity::single;
    // A "," or ":" in a default (a directory name, say) must not read as a list.
    params.default_value = inicpp::syntax::escape_value(defaultValue);
    return params;
}

inicpp::option_schema optionSchema(const ProxyConfigKey& key, const std::string& defaultValue)
{
    if (key.type == ProxyConfigType::boolean)
        return inicpp::option_schema(optionParams<inicpp::boolean_ini_t>(key, defaultValue));
    if (key.type == ProxyConfigType::text)
        return inicpp::option_schema(optionParams<inicpp::string_ini_t>(key, defaultValue));
    auto params = optionParams<inicpp::unsigned_ini_t>(key, defaultValue);
    // The range is captured by value, so the validator does not depend on the row reference. A row
    // without its own range accepts every unsigned value, from 0 to the type's maximum.
    params.validator = [range = key.range](const inicpp::unsigned_ini_t& value) { return range.contains(value); };
    return inicpp::option_schema(params);
}

} // namespace

inicpp::schema proxyConfigSchema(const std::string& defaultLogsDir)
{
    inicpp::schema schema;
    inicpp::section_schema_params section;
    section.name = kProxyConfigSection;
    section.requirement = inicpp::option_requirement::optional;
    schema.add_section(section);
    for (const ProxyConfigKey& key : ProxyConfigKeys::rows) {
        const bool logsDir = std::strcmp(key.name, kLogsDirKey) == 0;
        schema.add_option(kProxyConfigSection, optionSchema(key, logsDir ? defaultLogsDir : key.defaultValue));
    }
    return schema;
}
