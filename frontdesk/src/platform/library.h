// Entries of the kit's libraries looked up by name in the library that owns them.
//
// Zarvel and mwic_32 both export auto_init and dv_beep; a call through the plain
// name reaches whichever library the linker met first. The readers take those two
// entries from their own library through this interface instead.
#pragma once

namespace frontdesk::platform {

enum class Library { zarvel, mwic_32 };

/// Address of the export `name` of `library`, which must already be loaded (the
/// layer links both); null when the library is not loaded or has no such export.
void* find_export(Library library, const char* name) noexcept;

} // namespace frontdesk::platform
