// `vantry store recover`: copies what can still be read from the damaged usage databases
// the companion set aside back into the database in use. Runs beside a running companion
// (SQLite serialises the writes); called from the command's main thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "platform/system/Paths.hpp"

namespace vantry {

// Recovers `file`, or every kept file not yet recovered, oldest first; exit status 0, or
// 1 with a message on `err` when there is nothing to recover or a copy fails.
int storeRecoverCommand(const Paths& paths, const std::optional<std::string>& file, std::ostream& out,
                        std::ostream& err);

}  // namespace vantry
