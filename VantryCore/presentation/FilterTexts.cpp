/*
 * Words the install state of the filter and picks its buttons by testing which alternative the
 * state's variant holds, so each answer depends on the arguments alone.
 */
#include "presentation/FilterTexts.hpp"

#include <variant>

#include "presentation/Messages.hpp"

namespace vantry::Presentation {
namespace {

// Merges the lambdas into one visitor; an alternative that none of them accepts fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string filterStateText(const FilterInstallState& state, bool unreachable) {
  // All branches must return the same type, hence the explicit std::string around the literals.
  return std::visit(
      Overloaded{
          [](const FilterInstallState::Failed& failed) { return "Could not turn on: " + failed.message; },
          [](const FilterInstallState::NotInstalled&) { return std::string("Not turned on."); },
          [](const FilterInstallState::WaitingForApproval&) {
            return std::string(
                "Waiting for you: start the filter as root (systemctl enable --now vantry-filter.service).");
          },
          [&](const FilterInstallState::Ready&) {
            // Only Ready consults unreachable.
            return unreachable ? std::string(filterUnreachableText) : std::string("On.");
          },
      },
      state.value);
}

bool showsSlowTurnOn(const FilterInstallState& state) {
  return std::holds_alternative<FilterInstallState::NotInstalled>(state.value) ||
         std::holds_alternative<FilterInstallState::Failed>(state.value);
}

// Failed satisfies this and showsSlowTurnOn, so both buttons appear then.
bool showsSlowRemove(const FilterInstallState& state) {
  return !std::holds_alternative<FilterInstallState::NotInstalled>(state.value);
}

}  // namespace vantry::Presentation
