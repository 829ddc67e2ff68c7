// Optional entries of the contact reader library, looked up when called.
//
// Brisal imports the functions every mwic_32 has by name. An entry that only
// some builds of the library carry is looked up in the already loaded library
// instead, so Brisal still loads beside one that lacks it.
#pragma once

namespace brisal::platform {

/// Address of the export `name` of the loaded contact reader library (mwic_32),
/// or null when it has none.
void* contact_entry(const char* name) noexcept;

} // namespace brisal::platform
