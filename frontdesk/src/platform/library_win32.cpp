#include <windows.h>

#include "platform/library.h"

namespace frontdesk::platform {

void* find_export(Library library, const char* name) noexcept {
    // The DLLs the program loaded by name; GetModuleHandle takes no reference.
    HMODULE module = GetModuleHandleA(library == Library::zarvel ? "zarvel.dll" : "mwic_32.dll");
    if (module == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

} // namespace frontdesk::platform
