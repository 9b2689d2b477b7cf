/*
 * Declares the command line as a tree of CLI11 subcommands and turns the chosen one into an exit
 * status. Each add function binds its options to a request on the heap and registers a callback;
 * during the parse that callback does no work of its own but stores a closure in the one shared
 * Action. runCommandLine runs the stored closure after the parse has succeeded and maps exceptions
 * to exit codes. The closures refer to the caller's paths, streams and Action, so these must
 * outlive the tree. withCommandTree builds the same tree just to be read.
 */
#include "cli/Cli.hpp"

#include <unistd.h>

#include <functional>
#include <sstream>

#include <CLI/CLI.hpp>

#include "cli/AppCommands.hpp"
#include "cli/CommandDocs.hpp"
#include "cli/CommandError.hpp"
#include "companion/CompanionChannel.hpp"
#include "cli/NoticeLog.hpp"
#include "companion/Companion.hpp"
#include "dashboard/OpenCommand.hpp"
#include "cli/ConfigCommands.hpp"
#include "cli/ConfigurationService.hpp"
#include "cli/DishCommands.hpp"
#include "cli/FilterCommands.hpp"
#include "cli/NetworkCommands.hpp"
#include "platform/network/LinuxNetwork.hpp"
#include "platform/system/Paths.hpp"
#include "cli/PlanCommands.hpp"
#include "cli/PlanStatus.hpp"
#include "cli/Replay.hpp"
#include "dish/DishEndpoint.hpp"
#include "cli/Report.hpp"
#include "cli/StoreCommands.hpp"
#include "cli/HostsReport.hpp"
#include "cli/UsageReport.hpp"
#include "store/UsageStore.hpp"

namespace vantry {

namespace {

// `config set` also sets up starting at login, for the user whose environment this is.
ConfigurationService settingsService(const Paths& paths) {
  // The environment is read when the service calls back, not when it is built. The rule, plan and
  // network commands build ConfigurationService without this callback, so only config set can
  // reach LoginStart from here.
  return ConfigurationService(paths, [](bool enabled) { return LoginStart::forThisProgram(currentEnvironment()).apply(enabled); });
}

using Action = std::function<int()>;

constexpr const char* kDescription = "Vantry: per-application network data meter and limiter";

// CLI11 writes into the bound fields during the parse, long after this function has returned, so
// the options cannot be locals. The callback's copy of the shared pointer keeps them alive until
// then, and the action's copy until the command has run. The other add functions use the same
// pattern; a callback that dropped its copy would leave the options bound to freed memory.
void addRun(CLI::App& app, Action& action, const Paths& paths, std::ostream& out, std::ostream& err) {
  auto* run = app.add_subcommand("run", "Measure and limit: the long-lived companion (q quits, l switches limits)");
  auto options = std::make_shared<RunOptions>();
  run->add_flag("--limits-on", options->limitsOn, "Start with limits switched on by hand");
  run->add_flag("--json", options->json, "One JSON object per snapshot per line, even on a terminal");
  run->add_option("--source", options->source,
                  "Where usage comes from: tool (the usage tool), none, or a recorded usage-tool log")
      ->capture_default_str();
  // Both ends of a Range are allowed: 1 and 3600 pass, 0 fails the parse. capture_default_str
  // shows the value the field holds at this moment in the help, so the default lives in RunOptions
  // alone.
  run->add_option("--interval", options->intervalSeconds, "Sampling interval in whole seconds")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  run->add_option("--quit-grace", options->quitGraceSeconds, "Seconds a quit may take before it counts as refused")
      ->check(CLI::Range(1.0, 600.0))
      ->capture_default_str();
  run->add_option("--usage-tool", options->usageTool, "Path of the usage tool (default: vantry-usage beside vantry)");
  run->add_option("--dish-address", options->dishAddress, "HOST:PORT of the dish");
  run->add_option("--dashboard-port", options->dashboardPort, "Port of the web dashboard on 127.0.0.1 (0: a free one)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  // Takes a function instead of a variable because giving the flag has to clear the field; the
  // count it receives does not matter.
  run->add_flag("--no-dashboard", [options](std::int64_t) { options->dashboard = false; }, "Serve no web dashboard");
  run->callback([&action, &paths, &out, &err, options] {
    // A VANTRY_HOME run keeps everything in its folder: it leaves starting at login alone.
    options->loginStart = !currentEnvironment().contains("VANTRY_HOME");
    // Only checks the form, so that a bad address is a usage error before the companion starts.
    // The parsed endpoint is dropped and runCompanion gets the text.
    if (options->dishAddress && !DishEndpoint::parse(*options->dishAddress)) {
      throw CLI::ValidationError("--dish-address", "not HOST, HOST:PORT or [IPv6]:PORT");
    }
    action = [&paths, &out, &err, options] { return runCompanion(paths, *options, out, err); };
  });
}

// The options fill plain variables first, and the callback then folds them into one ReportRequest.
// That split is needed because the period depends on which option was given, also when it was
// given without a value.
void addReport(CLI::App& app, Action& action, const Paths& paths, std::ostream& out, std::ostream& err) {
  auto* report = app.add_subcommand("report", "Traffic per application: today and 7 days, or per hour, day or month");
  auto request = std::make_shared<ReportRequest>();
  auto json = std::make_shared<bool>(false);
  auto limited = std::make_shared<bool>(false);
  auto monthly = std::make_shared<bool>(false);
  auto day = std::make_shared<std::vector<std::string>>();
  auto days = std::make_shared<std::vector<std::string>>();
  // The value is optional, so a bare --hourly is valid. Whether the option was given is therefore
  // read from its count, and the vector tells only which day was named.
  auto* hourly = report->add_option("--hourly", *day, "Hour by hour over one day, YYYY-MM-DD (default today)")
                     ->expected(0, 1);
  auto* daily = report->add_option("--daily", *days, "Day by day over the last N days (default 30)")->expected(0, 1);
  auto* months = report->add_flag("--monthly", *monthly, "Month by month as far as the history goes");
  // An exclusion in CLI11 works in both directions, so these two lines cover all three pairs: at
  // most one of --hourly, --daily and --monthly passes the parse.
  hourly->excludes(daily)->excludes(months);
  daily->excludes(months);
  // Without --monthly the parse fails, so a plan never reaches the other periods.
  report->add_option("--plan", request->plan, "With --monthly: cut by this plan's billing cycles (id or name)")
      ->needs(months);
  report->add_option("--top", request->top, "Show at most N applications")->check(CLI::Range(1, 100000));
  report->add_option("--app", request->app, "Only this application id");
  report->add_option("--since", request->since, "From this day on, YYYY-MM-DD");
  report->add_option("--until", request->until, "Up to and including this day, YYYY-MM-DD");
  auto csv = std::make_shared<bool>(false);
  auto* jsonFlag = report->add_flag("--json", *json, "One JSON object (schema in the README)");
  // Since --csv and --json cannot come together, the order of the format tests in the callback
  // makes no difference.
  report->add_flag("--csv", *csv, "CSV (RFC 4180): one line per period, per application and the total, with the JSON's figures")
      ->excludes(jsonFlag);
  report->add_flag("--limited", *limited, "Only traffic on limited networks");
  auto hosts = std::make_shared<bool>(false);
  auto* hostsFlag = report->add_flag("--hosts", *hosts, "Each application's traffic by destination (host name or address)");
  // Leaves --daily, --since and --until usable with --hosts. --plan is ruled out as well, because
  // it needs --monthly.
  hostsFlag->excludes(hourly)->excludes(months);
  report->callback([&action, &paths, &out, &err, request, json, csv, limited, monthly, day, days, hourly, daily, hosts] {
    if (hourly->count() > 0) {
      request->period = ReportPeriod::hourly;
      // A bare --hourly leaves no value or an empty one; in both cases request->day keeps its
      // initial state. The --daily branch treats a missing number the same way.
      if (!day->empty() && !day->front().empty()) request->day = day->front();
    } else if (daily->count() > 0) {
      request->period = ReportPeriod::daily;
      if (!days->empty() && !days->front().empty()) {
        try {
          std::size_t used = 0;
          // std::stoi stops at the first character that is no digit: "30x" gives 30 with used at
          // 2, while the text has 3 characters, so the comparison rejects it. That exception and
          // the ones stoi throws for text without a number or for a number too large all end in
          // the handler below, which turns them into one usage error.
          request->days = std::stoi(days->front(), &used);
          if (used != days->front().size()) throw std::invalid_argument("trailing text");
        } catch (const std::exception&) {
          throw CLI::ValidationError("--daily", "takes a number of days, for example 30");
        }
      }
    } else if (*monthly) {
      request->period = ReportPeriod::monthly;
    } else if (request->since || request->until) {
      // Reached only when no period was named: a date range alone means day by day. With none of
      // these options the request keeps its default period, and with --hourly or --monthly the
      // dates are passed on beside that period.
      request->period = ReportPeriod::daily;
    }
    request->scope = *limited ? ReportScope::limitedOnly : ReportScope::all;
    request->format = *json ? ReportFormat::json : *csv ? ReportFormat::csv : ReportFormat::table;
    if (*hosts) {
      // The destinations report has its own format type, so the choice is made a second time from
      // the same flags. The early return keeps the ordinary report from replacing the action set
      // here.
      const HostsFormat format = *json ? HostsFormat::json : *csv ? HostsFormat::csv : HostsFormat::table;
      action = [&paths, &out, request, format] {
        return runHostsReport(paths, *request, format, SystemClock().now(), Calendar::current(), out);
      };
      return;
    }
    action = [&paths, &out, &err, request] {
      // The clock and the calendar are read when the action runs, not while the tree is built or
      // parsed.
      return runReport(paths, *request, SystemClock().now(), Calendar::current(), out, err);
    };
  });
}

void addRules(CLI::App& app, Action& action, const Paths& paths, std::ostream& out, std::ostream& err) {
  // Capturing by reference works here because the names are themselves references to objects of
  // the caller, which live on after this function returns. Anything created in this function, such
  // as request below, has to be captured by value.
  app.add_subcommand("rules", "List the rules per application")->callback([&] {
    action = [&] { return listRules(paths, out, err); };
  });

  auto* rule = app.add_subcommand("rule", "Set an application's rule for limited networks");
  auto request = std::make_shared<RuleRequest>();
  rule->add_option("APP", request->appID, "Application id (see vantry apps: a desktop, Flatpak or bundle id, a snap, or proc:NAME)")->required();
  rule->add_option("ACTION", request->action, "allow, none, quit, pause, custom or block")->required();
  // The bounds are spelled as 64-bit integers so that both have one type; 0 and 1,000,000,000 are
  // still accepted.
  rule->add_option("--allowance", request->allowanceMB, "Daily allowance in MB before the action applies (0 removes it)")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{1'000'000'000}));
  rule->add_option("--cycle-allowance", request->cycleAllowance,
                   "Allowance per cycle of the current network's data plan, counted on its network, for example 2GB "
                   "(0 removes it)");
  rule->add_flag("--no-relaunch", request->noRelaunch, "Do not start the application again when limits end");
  rule->add_option("--enter-step", request->enterStep, "Custom step when limits start: shell:COMMAND, unit:start:NAME or unit:stop:NAME");
  rule->add_option("--leave-step", request->leaveStep, "Custom step when limits end, in the same form");
  rule->add_option("--network", request->network, "Apply the rule only on this network (Wi-Fi or connection name, or uuid)");
  rule->add_option("--rate", request->rate,
                   "The application's own slow rate, for example 200KB/s: its download rate, and its upload rate "
                   "too unless an upload rate is set; same: the global setting again");
  rule->add_option("--upload-rate", request->uploadRate,
                   "The application's own upload rate, for example 100KB/s; same: the global setting again");
  rule->add_option("--burst", request->burst,
                   "The application's own burst before slowing, for example 20MB; same: the global setting again");
  rule->callback([&action, &paths, &out, &err, request] {
    // The pattern for changes to the configuration: the service is built when the action runs,
    // performs one change, and print writes the result to the two streams and supplies the exit
    // status.
    action = [&paths, &out, &err, request] { return ConfigurationService(paths).setRule(*request).print(out, err); };
  });

  auto* apps = app.add_subcommand("apps", "The applications seen so far and running now: id, name and kind");
  auto appsJson = std::make_shared<bool>(false);
  apps->add_flag("--json", *appsJson, "One JSON object");
  apps->callback([&action, &paths, &out, &err, appsJson] {
    action = [&paths, &out, &err, appsJson] { return listApps(paths, *appsJson, out, err); };
  });

  auto* unrule = app.add_subcommand("unrule", "Remove an application's rule");
  // The first part is the application, the second the network. Without --network the second stays
  // empty, and removeRule gets that empty optional instead of an empty name.
  auto removed = std::make_shared<std::pair<std::string, std::optional<std::string>>>();
  unrule->add_option("APP", removed->first, "Application id")->required();
  unrule->add_option("--network", removed->second, "Remove only the rule for this network");
  unrule->callback([&action, &paths, &out, &err, removed] {
    action = [&paths, &out, &err, removed] { return ConfigurationService(paths).removeRule(removed->first, removed->second).print(out, err); };
  });

  // Two opposite commands from one body. Each pass makes its own appID, and ignore is captured by
  // value because the loop variable is gone by the time the parse calls back.
  for (bool ignore : {true, false}) {
    auto* command = app.add_subcommand(ignore ? "ignore-alerts" : "unignore-alerts",
                                       ignore ? "Silence usage alerts about an application"
                                              : "Show usage alerts about an application again");
    auto appID = std::make_shared<std::string>();
    command->add_option("APP", *appID, "Application id")->required();
    command->callback([&action, &paths, &out, &err, appID, ignore] {
      action = [&paths, &out, &err, appID, ignore] { return ConfigurationService(paths).ignoreAlerts(*appID, ignore).print(out, err); };
    });
  }
}

void addPlan(CLI::App& app, Action& action, const Paths& paths, std::ostream& out, std::ostream& err) {
  auto* plan = app.add_subcommand("plan", "Data plans: add, edit, list, correct, allow, remove");
  // A group without one of its subcommands, such as a bare "vantry plan", fails the parse and
  // exits as a usage error. The other groups below set the same rule.
  plan->require_subcommand(1);
  // Binds straight to the fields of the caller's request, which must outlive the parse. Only edit
  // uses it: there --limit-when-ahead takes a value, so that it can also be switched off, while
  // add declares it as a bare flag.
  const auto limitOptions = [](CLI::App* command, PlanLimitRequest& limits) {
    command->add_option("--limit-at", limits.limitAt,
                        "Switch limits on while the plan is in use and has used this percent of its cap (off: never)");
    command->add_option("--limit-when-ahead", limits.whenAhead,
                        "on: switch limits on while the plan's pace would pass its cap before the reset");
    command->add_option("--alerts", limits.alerts, "The percents that raise an alert, for example 50,75,90 (none: no alerts)");
  };

  auto* add = plan->add_subcommand("add", "Add a monthly data plan");
  auto request = std::make_shared<PlanAddRequest>();
  add->add_option("NAME", request->name, "The plan's name")->required();
  add->add_option("--cap", request->capText, "Monthly cap in GB, for example 100 or 1.5")->required();
  add->add_option("--wifi", request->wifi, "Count the traffic on this Wi-Fi network");
  add->add_option("--connection", request->connection, "Count the traffic on this NetworkManager connection (name or uuid)");
  add->add_option("--device", request->device, "Count the traffic through a kind of device: mobile, bluetooth or usb (a tethered phone)");
  add->add_flag("--dish", request->wantsDish, "Count the traffic of a Starlink dish");
  add->add_option("--dish-id", request->dishID, "The dish's identifier (see vantry dish status)");
  add->add_option("--reset-day", request->resetDay, "Day of the month a new cycle starts")
      ->check(CLI::Range(1, 31))
      ->capture_default_str();
  // A flag needs a bool, but the request holds text. The callback translates a given flag into
  // "on", the same word edit accepts; without the flag whenAhead is left alone.
  auto addAhead = std::make_shared<bool>(false);
  add->add_option("--limit-at", request->limits.limitAt,
                  "Switch limits on while the plan is in use and has used this percent of its cap");
  add->add_flag("--limit-when-ahead", *addAhead, "Switch limits on while the plan's pace would pass its cap before the reset");
  add->add_option("--alerts", request->limits.alerts, "The percents that raise an alert, for example 50,75,90 (none: no alerts)");
  add->callback([&action, &paths, &out, &err, request, addAhead] {
    // Naming a dish implies counting its traffic, so --dish-id works without --dish.
    if (request->dishID) request->wantsDish = true;
    if (*addAhead) request->limits.whenAhead = "on";
    action = [&paths, &out, &err, request] { return ConfigurationService(paths).addPlan(*request).print(out, err); };
  });

  auto* edit = plan->add_subcommand("edit", "Change a data plan: only what is given changes");
  // Each field starts out as PlanEditRequest sets it, and the options here show no defaults,
  // because one left out means no change to the plan.
  auto edited = std::make_shared<PlanEditRequest>();
  edit->add_option("PLAN", edited->plan, "The plan's id or name")->required();
  edit->add_option("--name", edited->name, "A new name");
  edit->add_option("--cap", edited->capText, "Monthly cap in GB");
  edit->add_option("--reset-day", edited->resetDay, "Day of the month a new cycle starts")->check(CLI::Range(1, 31));
  edit->add_option("--wifi", edited->wifi, "Count the traffic on this Wi-Fi network instead");
  edit->add_option("--connection", edited->connection, "Count the traffic on this NetworkManager connection instead");
  edit->add_option("--device", edited->device, "Count the traffic through this kind of device instead: mobile, bluetooth or usb");
  edit->add_option("--dish-id", edited->dishID, "Count the traffic of this Starlink dish instead");
  limitOptions(edit, edited->limits);
  edit->callback([&action, &paths, &out, &err, edited] {
    action = [&paths, &out, &err, edited] { return ConfigurationService(paths).editPlan(*edited).print(out, err); };
  });

  auto* allow = plan->add_subcommand("allow", "Lift a plan's limit until its cycle resets (limits stay off on its network)");
  auto allowed = std::make_shared<std::pair<std::string, bool>>();
  allow->add_option("PLAN", allowed->first, "The plan's id or name")->required();
  allow->add_flag("--revoke", allowed->second, "Let the plan limit again before its reset");
  allow->callback([&action, &paths, &out, &err, allowed] {
    // The flag asks for the opposite of what allowPlan takes, hence the negation: without --revoke
    // second is false and the plan is allowed, with it the permission is withdrawn.
    action = [&paths, &out, &err, allowed] { return ConfigurationService(paths).allowPlan(allowed->first, !allowed->second).print(out, err); };
  });

  auto* list = plan->add_subcommand("list", "The data plans with their current cycle: used, cap, days to reset");
  auto listJson = std::make_shared<bool>(false);
  list->add_flag("--json", *listJson, "One JSON object");
  list->callback([&action, &paths, &out, &err, listJson] {
    // Listing changes nothing and goes through listPlansWithState, not through
    // ConfigurationService like the other plan commands.
    action = [&paths, &out, &err, listJson] { return listPlansWithState(paths, *listJson, out, err); };
  });

  auto* correct = plan->add_subcommand("correct", "Set how much the current cycle has used, as the provider says");
  auto corrected = std::make_shared<std::pair<std::string, std::string>>();
  // Positional values are filled in the order of declaration: "plan correct home 12.5" puts home
  // into first and 12.5 into second. The amount stays text at this point, and correctPlan receives
  // it as typed.
  correct->add_option("PLAN", corrected->first, "The plan's id or name")->required();
  correct->add_option("GB", corrected->second, "Used so far in this cycle, in GB")->required();
  correct->callback([&action, &paths, &out, &err, corrected] {
    action = [&paths, &out, &err, corrected] { return ConfigurationService(paths).correctPlan(corrected->first, corrected->second).print(out, err); };
  });

  auto* remove = plan->add_subcommand("remove", "Remove a data plan");
  auto removed = std::make_shared<std::string>();
  remove->add_option("PLAN", *removed, "The plan's id or name")->required();
  remove->callback([&action, &paths, &out, &err, removed] {
    action = [&paths, &out, &err, removed] { return ConfigurationService(paths).removePlan(*removed).print(out, err); };
  });
}

void addConfig(CLI::App& app, Action& action, const Paths& paths, std::ostream& out, std::ostream& err) {
  auto* config = app.add_subcommand("config", "The configuration");
  config->require_subcommand(1);
  // Same rule as for the rules command: the reference captures reach only objects of the caller,
  // never a local of this function.
  config->add_subcommand("show", "Print the configuration as loaded")->callback([&] {
    action = [&] { return showConfig(paths, out, err); };
  });
  config->add_subcommand("repair", "Set a damaged configuration file aside (dated) and use the defaults")->callback([&] {
    action = [&] { return repairConfig(paths, SystemClock().now(), out, err); };
  });
  auto* get = config->add_subcommand("get", "Print a setting (every setting without KEY)");
  // The optional keeps "no key given" apart from any text, and getSetting uses that to choose
  // between one setting and the whole list.
  auto getKey = std::make_shared<std::optional<std::string>>();
  get->add_option("KEY", *getKey, "The setting, for example slowBytesPerSecond");
  get->callback([&action, &paths, &out, &err, getKey] {
    action = [&paths, &out, &err, getKey] { return getSetting(paths, *getKey, out, err); };
  });
  auto* set = config->add_subcommand("set", "Change a setting, for example: config set slowBytesPerSecond 500KB/s");
  auto setPair = std::make_shared<std::pair<std::string, std::string>>();
  set->add_option("KEY", setPair->first, "The setting (see vantry config get)")->required();
  set->add_option("VALUE", setPair->second, "The value, with its unit: 500KB/s, 50MB, 10m, on")->required();
  set->callback([&action, &paths, &out, &err, setPair] {
    // The one command that uses settingsService, since a changed setting may have to be applied to
    // starting at login too.
    action = [&paths, &out, &err, setPair] { return settingsService(paths).setSetting(setPair->first, setPair->second).print(out, err); };
  });
}

void addNetwork(CLI::App& app, Action& action, const Paths& paths, std::ostream& out, std::ostream& err) {
  auto* network = app.add_subcommand("network", "Networks you mark as always or never limited");
  network->require_subcommand(1);
  // One row per marking command. The strings are literals, so the pointers stay valid for as long
  // as the program runs.
  struct Marking {
    const char* name;
    const char* help;
    std::optional<NetworkMark> mark;  // absent: forget
  };
  for (const Marking& marking : {Marking{"limit", "Always limit this network", NetworkMark::limited},
                                 Marking{"unlimit", "Never limit this network", NetworkMark::unlimited},
                                 Marking{"forget", "Forget this network's mark", std::nullopt}}) {
    auto* command = network->add_subcommand(marking.name, marking.help);
    auto name = std::make_shared<std::string>();
    command->add_option("NAME", *name, "Wi-Fi name, or NetworkManager connection name or uuid")->required();
    // The rows live in a temporary list that ends with the loop, and the callback runs later, so
    // it needs its own copy of the mark and not a reference to the row.
    const auto mark = marking.mark;
    command->callback([&action, &paths, &out, &err, name, mark] {
      action = [&paths, &out, &err, name, mark] {
        ConfigurationService service(paths);
        // A mark present means set it, a mark absent means forget the network. The names known to
        // the system are looked up only for setting a mark; forgetting works from the given name
        // alone.
        return (mark ? service.markNetwork(*name, *mark, LinuxNetwork().knownNames()) : service.forgetNetwork(*name))
            .print(out, err);
      };
    });
  }
  network->add_subcommand("list", "The marked networks and the current one")->callback([&] {
    // The current network is read at the moment the command runs, and listNetworks gets it as an
    // argument.
    action = [&] { return listNetworks(paths, LinuxNetwork().currentCondition(), out, err); };
  });
}

void addDish(CLI::App& app, Action& action, std::ostream& out, std::ostream& err) {
  auto* dish = app.add_subcommand("dish", "Read the Starlink dish");
  dish->require_subcommand(1);
  // Both subcommands write into the same two variables. That works because exactly one of them can
  // appear in a command line.
  auto address = std::make_shared<std::optional<std::string>>();
  auto json = std::make_shared<bool>(false);
  for (bool status : {true, false}) {
    auto* command = dish->add_subcommand(status ? "status" : "history",
                                         status ? "The dish's identity and current throughput"
                                                : "The dish's throughput over the last 15 minutes");
    command->add_option("--address", *address, "HOST:PORT of the dish");
    command->add_flag("--json", *json, "One JSON object");
    command->callback([&action, &out, &err, address, json, status] {
      action = [&out, &err, address, json, status] {
        // status was captured by value in both lambdas, so each command remembers which pass of
        // the loop created it.
        return status ? dishStatus(*address, *json, out, err) : dishHistory(*address, *json, out, err);
      };
    });
  }
}

void addFilter(CLI::App& app, Action& action, const Paths& paths, std::ostream& out, std::ostream& err) {
  auto* filter = app.add_subcommand("filter", "Talk to the running filter");
  filter->require_subcommand(1);
  filter->add_subcommand("status", "Which applications the filter slows or blocks now")->callback([&] {
    action = [&] { return filterStatus(out, err); };
  });
  auto* push = filter->add_subcommand("push", "Push a policy (by default the one built from the configuration)");
  // Stays empty without --policy, and filterPush then receives no file, the case the help text
  // describes as the policy built from the configuration.
  auto file = std::make_shared<std::optional<std::string>>();
  push->add_option("--policy", *file, "A policy JSON file");
  push->callback([&action, &paths, &out, &err, file] {
    action = [&paths, &out, &err, file] { return filterPush(paths, *file, out, err); };
  });
}

void addLimits(CLI::App& app, Action& action, const Paths& paths, std::ostream& out, std::ostream& err) {
  auto* limits = app.add_subcommand("limits", "Switch limits on or off in the running companion, or show them");
  // Empty when no word follows, which limitsCommand receives as the request to show the state. No
  // check is attached to the word here.
  auto request = std::make_shared<std::optional<std::string>>();
  limits->add_option("SWITCH", *request, "on or off (nothing: show whether limits are on, why and since when)");
  limits->callback([&action, &paths, &out, &err, request] {
    action = [&paths, &out, &err, request] {
      // Root run through sudo means the companion of the user who invoked it, which the
      // main job's script starts; root's own comes second.
      std::vector<std::filesystem::path> sockets;
      // The last argument answers whether a path is a directory. It uses the overload with an
      // error code, so a path that cannot be examined counts as no directory instead of throwing.
      const auto user = invokingUserEnvironment(currentEnvironment(), ::geteuid(), [](const std::filesystem::path& p) {
        std::error_code ignored;
        return std::filesystem::is_directory(p, ignored);
      });
      if (user) sockets.push_back(Paths::resolve(*user).companionSocket);
      // The emptiness test has to come first, because front() on an empty vector is undefined.
      // Without an invoking user the list holds only this process's own socket; with one it holds
      // that user's socket and then this one, or a single entry when both are the same path. The
      // list is therefore never empty.
      if (sockets.empty() || sockets.front() != paths.companionSocket) sockets.push_back(paths.companionSocket);
      return limitsCommand(sockets, *request, out, err);
    };
  });
}

void addStore(CLI::App& app, Action& action, const Paths& paths, std::ostream& out, std::ostream& err) {
  auto* store = app.add_subcommand("store", "The usage database");
  store->require_subcommand(1);
  auto* recover = store->add_subcommand(
      "recover", "Copy what can still be read from the damaged databases set aside into the one in use");
  // The optional separates one named file from the default of handling each file not yet
  // recovered, and storeRecoverCommand decides on it.
  auto file = std::make_shared<std::optional<std::string>>();
  recover->add_option("FILE", *file, "one kept damaged file (default: every one not yet recovered)");
  recover->callback([&action, &paths, &out, &err, file] {
    action = [&paths, &out, &err, file] { return storeRecoverCommand(paths, *file, out, err); };
  });
}

void addNotices(CLI::App& app, Action& action, const Paths& paths, std::ostream& out) {
  auto* notices = app.add_subcommand("notices", "The recent notices of the companion, newest last");
  auto json = std::make_shared<bool>(false);
  notices->add_flag("--json", *json, "One JSON object");
  notices->callback([&action, &paths, &out, json] {
    // Needs only the log's path from paths, and the path is looked up when the action runs.
    action = [&paths, &out, json] { return listNotices(paths.noticeLog, *json, out); };
  });
}

void addReplay(CLI::App& app, Action& action, const Paths& paths, std::ostream& out, std::ostream& err) {
  auto* replay = app.add_subcommand("replay", "Feed a recorded usage-tool log into the store, then report");
  auto options = std::make_shared<ReplayOptions>();
  auto json = std::make_shared<bool>(false);
  replay
      ->add_option("FILE", options->log,
                   "The recorded log (the usage tool's CSV output); a named pipe is read as it is written")
      ->required();
  // The lower bound is above zero, so two blocks never fall on the same simulated moment: 0.001
  // passes and 0 fails the parse.
  replay->add_option("--interval", options->intervalSeconds, "Simulated seconds between two blocks")
      ->check(CLI::Range(0.001, 3600.0))
      ->capture_default_str();
  replay->add_flag("--json", *json, "Print the report as JSON");
  replay->callback([&action, &paths, &out, &err, options, json] {
    options->format = *json ? ReportFormat::json : ReportFormat::table;
    // The namespace is needed: the local variable replay, the subcommand, hides the function of
    // the same name.
    action = [&paths, &out, &err, options] { return vantry::replay(paths, *options, out, err); };
  });
}

// The one place that assembles the tree, shared by runCommandLine and withCommandTree, so a
// command added here appears in both. The help lists the subcommands in the order they are added.
void addCommands(CLI::App& app, Action& action, const Paths& paths, std::ostream& out, std::ostream& err) {
  app.require_subcommand(1);
  // When given, the flag makes the parse throw an exception whose exit code is zero;
  // runCommandLine passes that to app.exit, which prints the text.
  app.set_version_flag("--version", "vantry " + std::string(vantryVersion()), "Print the version and exit");
  app.footer("Files live under $XDG_CONFIG_HOME/vantry and $XDG_DATA_HOME/vantry, or in $VANTRY_HOME when set.");
  addRun(app, action, paths, out, err);
  addReport(app, action, paths, out, err);
  addRules(app, action, paths, out, err);
  addPlan(app, action, paths, out, err);
  addConfig(app, action, paths, out, err);
  addNetwork(app, action, paths, out, err);
  addDish(app, action, out, err);
  addFilter(app, action, paths, out, err);
  addReplay(app, action, paths, out, err);
  addLimits(app, action, paths, out, err);
  addNotices(app, action, paths, out);
  addStore(app, action, paths, out, err);
  app.add_subcommand("open", "Print the web dashboard's address (and open it where there is a desktop)")->callback([&] {
    action = [&] { return openDashboard(paths, currentEnvironment(), out); };
  });
}

}  // namespace

// Lends out the finished tree for reading. No action runs, and the stream only fills the place of
// the real outputs. The tree and what its closures refer to are locals of this function, so use
// must not keep the reference after it returns.
void withCommandTree(const std::function<void(const CLI::App&)>& use) {
  const Paths paths = Paths::resolve(currentEnvironment());
  CLI::App app{kDescription, "vantry"};
  Action action;
  std::ostringstream unused;
  addCommands(app, action, paths, unused, unused);
  use(app);
}

// Goes through the steps in a fixed order: build the tree, offer the arguments to the
// documentation writer, handle the empty and the unknown command, parse, then run the stored
// action. paths and action are declared here because the closures in the tree refer to them until
// the end.
int runCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err) {
  const Paths paths = Paths::resolve(currentEnvironment());
  CLI::App app{kDescription, "vantry"};
  Action action;
  addCommands(app, action, paths, out, err);
  // Runs ahead of the parse. A returned status means the arguments were dealt with there; an empty
  // result lets the normal command line go on.
  if (auto status = writeCommandDocs(app, argc, argv, out, err)) return *status;

  // Answered before the parse, which would reject a line without a subcommand. Asking for nothing
  // thus prints the help and succeeds.
  if (argc <= 1) {
    out << app.help();
    return kExitOK;
  }
  if (const std::string first = argv[1]; !first.starts_with("-")) {
    try {
      // Called only for its exception, so that a mistyped first word gets a message naming it. A
      // first argument that begins with a dash is left to the parser, since it may be --help or
      // --version.
      app.get_subcommand(first);
    } catch (const CLI::OptionNotFound&) {
      err << "vantry: unknown command \"" << first << "\"\n"
          << "Run vantry --help (or vantry COMMAND --help) for the usage.\n";
      return kExitUsage;
    }
  }
  try {
    // Runs the callback of the chosen subcommand too, so the checks made there, such as the one
    // for --dish-address, arrive in the handlers below as parse errors.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help, out, err);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help, out, err);
  } catch (const CLI::ParseError& error) {
    // The help exceptions derive from ParseError and were caught above. What remains with code
    // zero, such as --version, is a success and not an error, so app.exit prints it and supplies
    // the status. The real errors share kExitUsage instead of CLI11's separate codes.
    if (error.get_exit_code() == 0) return app.exit(error, out, err);
    err << "vantry: " << error.what() << "\n"
        << "Run vantry --help (or vantry COMMAND --help) for the usage.\n";
    return kExitUsage;
  }
  if (!action) {
    out << app.help();
    return kExitUsage;
  }
  try {
    // Outside the try block of the parse, so a failure during the work is reported without the
    // hint about --help. A UsageError still exits with kExitUsage, and other standard exceptions
    // with kExitFailure, which lets scripts tell wrong arguments from failed work.
    return action();
  } catch (const UsageError& error) {
    err << "vantry: " << error.what() << "\n";
    return kExitUsage;
  } catch (const std::exception& error) {
    err << "vantry: " << error.what() << "\n";
    return kExitFailure;
  }
}

}  // namespace vantry
