#include "extensions.h"

#include "pms_module.h"
#include "web.h"

namespace keycardd {

std::vector<Extension> extensions() {
    std::vector<Extension> list;
    // One line per module.
    list.push_back(pms_extension());
    list.push_back(web_extension());
    return list;
}

std::vector<ConfigKey> extension_config_keys() {
    std::vector<ConfigKey> keys;
    for (auto& e : extensions())
        keys.insert(keys.end(), e.config_keys.begin(), e.config_keys.end());
    return keys;
}

} // namespace keycardd
