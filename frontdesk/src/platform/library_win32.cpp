#include <windows.h>

#include "platform/library.h"

namespace frontdesk::platform {

void* find_export(Library library, const char* name) noexcept {
    // The DLLs as the program loaded them: by the file names they always have.
    const HMODULE module =
        GetModuleHandleA(library == Library::zarvel ? "zarvel.dll" : "mwic_32.dll");
    if (module == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

} // namespace frontdesk::platform
