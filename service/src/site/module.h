// keycardd as a site or as a desk, by its config. With [[desk]] entries it
// is a site: it keeps its desks' tokens (made 0600 when missing), serves
// the desk routes, and sends operations on "desk:reader" names to the desk
// that holds the reader, so the API, the page and the PMS link use desk
// readers as they use local ones. With [site] it is a desk: its agent dials
// out to the site and runs the site's jobs on the local readers.
#pragma once

#include "extensions.h"

namespace keycardd {

/// The site-and-desks module: config keys [[desk]], desk_offline_ms and
/// [site]; it creates nothing when the file has neither.
Extension site_extension();

} // namespace keycardd
