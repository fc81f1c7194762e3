// SPDX-License-Identifier: MIT
// Internal interface of GUI reporting: the settings of the notice channel
// that tests need to reach. Nothing here is exported.
#pragma once

namespace varnel::logwriter {

// How long sendToQt waits for the front end's acknowledgement of one
// notice before it shuts the channel down (30 s).
extern int ack_timeout_ms;

} // namespace varnel::logwriter
