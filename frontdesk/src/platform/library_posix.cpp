#include <dlfcn.h>

#include "platform/library.h"

namespace frontdesk::platform {

void* find_export(Library library, const char* name) noexcept {
    // The libraries as the program loaded them: by their SONAMEs, which an
    // installed runtime carries without the development links.
    const char* file = library == Library::zarvel ? FRONTDESK_ZARVEL_SONAME : FRONTDESK_MWIC_SONAME;
    void* handle = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    void* entry = dlsym(handle, name);
    // The library stays loaded: the program links it.
    dlclose(handle);
    return entry;
}

} // namespace frontdesk::platform
