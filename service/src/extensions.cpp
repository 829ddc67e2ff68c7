/*
 * Flattens every module's config keys into one list, in module order, for load_config.
 */
#include "extensions.h"

namespace keycardd {

std::vector<ConfigKey> config_keys(const std::vector<Extension>& modules) {
    std::vector<ConfigKey> keys;
    for (const auto& e : modules)
        keys.insert(keys.end(), e.config_keys.begin(), e.config_keys.end());
    return keys;
}

} // namespace keycardd
