#include <windows.h>

#include "platform/contact_entry.h"

namespace brisal::platform {

void* contact_entry(const char* name) noexcept {
    // brisal.dll imports mwic_32.dll, so it is loaded whenever this runs.
    HMODULE library = GetModuleHandleA("mwic_32.dll");
    if (library == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(library, name));
}

} // namespace brisal::platform
