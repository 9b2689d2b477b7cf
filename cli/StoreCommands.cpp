/*
 * Copies the rows that can still be read out of damaged usage databases into the database in use,
 * and prints one line for each damaged file. The list is either the single file named or what
 * StoreRecovery reports as unrecovered, and its entries are recovered in turn. A store or system
 * error ends the loop with a failure status, after the lines already printed for earlier files.
 */
#include "cli/StoreCommands.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "cli/CommandError.hpp"
#include "store/StoreRecovery.hpp"
#include "store/UsageStore.hpp"
#include "store/UsageStoreError.hpp"

namespace vantry {

int storeRecoverCommand(const Paths& paths, const std::optional<std::string>& file, std::ostream& out,
                        std::ostream& err) {
  std::vector<std::filesystem::path> kept;
  if (file) {
    // This check stands outside the try block, so the UsageError goes to the caller instead of
    // becoming a message on err.
    if (!std::filesystem::exists(*file)) throw UsageError("there is no file " + *file);
    kept.emplace_back(*file);
  } else {
    kept = StoreRecovery::unrecovered(paths.database);
  }
  if (kept.empty()) {
    err << "vantry: no damaged usage database waits to be recovered beside " << paths.database.string() << "\n";
    return kExitFailure;
  }
  try {
    // The database to copy into, made with its tables when no companion has made it yet.
    UsageStore{paths.database};
    for (const auto& damaged : kept) {
      const StoreRecovery::Recovered recovered = StoreRecovery::recover(damaged, paths.database);
      out << "Recovered " << damaged.filename().string() << ":";
      std::uint64_t total = 0;
      for (const auto& [table, rows] : recovered.rowsByTable) {
        out << " " << table << " " << rows;
        total += rows;
      }
      if (total == 0) out << " nothing could be read";
      out << (recovered.unreadableStretches > 0
                  ? "; " + std::to_string(recovered.unreadableStretches) + " damaged parts were skipped"
                  : std::string())
          << ".\n";
    }
  } catch (const UsageStoreError& error) {
    err << "vantry: cannot recover into " << paths.database.string() << ": " << error.what() << "\n";
    return kExitFailure;
  } catch (const std::system_error& error) {
    err << "vantry: cannot recover: " << error.what() << "\n";
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace vantry
