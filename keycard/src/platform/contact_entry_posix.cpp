#include <dlfcn.h>

#include "platform/contact_entry.h"

namespace brisal::platform {

void* contact_entry(const char* name) noexcept {
    // Brisal links libmwic_32.so, so it is loaded whenever this runs.
    void* library = dlopen("libmwic_32.so", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    void* entry = dlsym(library, name);
    dlclose(library);
    return entry;
}

} // namespace brisal::platform
