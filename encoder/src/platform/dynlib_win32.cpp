// Library loading on Windows: LoadLibraryA by the declared file name, GetProcAddress by
// the undecorated entry name.
#include "platform/dynlib.h"

#include <windows.h>

namespace tovix::platform {

std::string library_file_name(std::string_view declared) {
    return std::string(declared);
}

void* load_library(std::string_view declared) {
    const std::string name(declared);
    return reinterpret_cast<void*>(LoadLibraryA(name.c_str()));
}

void* find_entry(void* library, const char* entry) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), entry));
}

int last_error() {
    return static_cast<int>(GetLastError());
}

} // namespace tovix::platform
