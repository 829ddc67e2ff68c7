#include <dlfcn.h>

#include "platform/contact_entry.h"

namespace brisal::platform {

void* contact_entry(const char* name) noexcept {
    // Brisal links the contact reader library, so it is loaded whenever this
    // runs, under its SONAME: the unversioned name exists only where the
    // development files are installed.
    void* library = dlopen(BRISAL_MWIC_SONAME, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    void* entry = dlsym(library, name);
    dlclose(library);
    return entry;
}

} // namespace brisal::platform
