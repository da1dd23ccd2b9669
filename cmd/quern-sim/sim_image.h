// The firmware images that quern-sim loads at start (-firmware) and saves at
// the end (-save), for every runner of the engine (the pty program, the
// page's worker).
#ifndef QUERN_CMD_QUERN_SIM_SIM_IMAGE_H_
#define QUERN_CMD_QUERN_SIM_SIM_IMAGE_H_

#include <string>

#include "base/error.h"
#include "sim/sim_receiver.h"

namespace quern::sim {

// Loads the .X image at `path` into the receiver's memory. Errors, one line
// that names the file once: "open PATH: reason", "read PATH: reason" (the
// file's), "read PATH: what is wrong with the image" ("bad header magic",
// "EOF", "unexpected EOF"), "PATH: firmware image has no code block".
Status LoadFirmwareFile(SimReceiver& sim, const std::string& path);

// Writes the receiver's code segments as a .X image to `path`, replacing it
// as a whole (file.h): the file named is never left half-written.
Status SaveFirmwareFile(const SimReceiver& sim, const std::string& path);

}  // namespace quern::sim

#endif  // QUERN_CMD_QUERN_SIM_SIM_IMAGE_H_
