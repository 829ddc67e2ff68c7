// The PMS link as a module of keycardd: the [pms] section, and a client that
// joins the hotel PMS's interface link as its lock system. Its keys go
// through the same workers, verified write and journal as POST /v1/keys.
#pragma once

#include "../extensions.h"

namespace keycardd {

/// The [pms] key and the module that runs the link when it is configured.
Extension pms_extension();

} // namespace keycardd
