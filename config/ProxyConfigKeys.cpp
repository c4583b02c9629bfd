/*
 * Moves one key's value between an INI option and the ProxyConfig member its row names. It visits
 * the member-pointer variant so each member type gets its own conversion: integer members go
 * through the unsigned INI type, while booleans and strings use their own.
 */
#include "config/ProxyConfigKeys.h"

#include <type_traits>

namespace {

// Numbers are read and written as unsigned INI values whatever the member's width.
template <typename M>
constexpr bool kIntegerMember = std::is_integral_v<M> && !std::is_same_v<M, bool>;

} // namespace

void readKey(const ProxyConfigKey& key, const inicpp::option& option, ProxyConfig& config)
{
    std::visit(
        [&](auto member) {
            using M = std::remove_reference_t<decltype(config.*member)>;
            // static_cast keeps only the low bits, so 70000 read into a uint16_t member becomes
            // 4464; the width limit has to come from the key's range.
            if constexpr (kIntegerMember<M>)
                config.*member = static_cast<M>(option.get<inicpp::unsigned_ini_t>());
            else
                config.*member = option.get<M>();
        },
        key.member);
}

void writeKey(const ProxyConfigKey& key, const ProxyConfig& config, inicpp::option& option)
{
    std::visit(
        [&](auto member) {
            using M = std::remove_cv_t<std::remove_reference_t<decltype(config.*member)>>;
            if constexpr (kIntegerMember<M>)
                option = static_cast<inicpp::unsigned_ini_t>(config.*member);
            else
                option = config.*member;
        },
        key.member);
}
