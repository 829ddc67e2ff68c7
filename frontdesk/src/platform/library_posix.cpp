#include <dlfcn.h>

#include "platform/library.h"

namespace frontdesk::platform {

void* find_export(Library library, const char* name) noexcept {
    const char* file = library == Library::zarvel ? "libzarvel.so" : "libmwic_32.so";
    void* handle = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    void* entry = dlsym(handle, name);
    // The library stays loaded: the program links it.
    dlclose(handle);
    return entry;
}

} // namespace frontdesk::platform
