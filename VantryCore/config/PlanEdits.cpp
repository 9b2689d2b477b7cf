#include "config/PlanEdits.hpp"

#include <algorithm>
#include <charconv>

#include "config/LossyPlan.hpp"
#include "support/Utf8.hpp"

namespace vantry::PlanEdits {

namespace {

// The device words the command line takes, and the configuration's texts as well.
std::optional<NetworkDeviceType> deviceFromWords(std::string_view word) {
  static const std::pair<std::string_view, NetworkDeviceType> kWords[] = {
      {"mobile", NetworkDeviceType::mobileBroadband},     {"mobile-broadband", NetworkDeviceType::mobileBroadband},
      {"modem", NetworkDeviceType::mobileBroadband},      {"bluetooth", NetworkDeviceType::bluetooth},
      {"usb", NetworkDeviceType::usbEthernet},            {"usb-tethered", NetworkDeviceType::usbEthernet},
      {"usb-ethernet", NetworkDeviceType::usbEthernet},
  };
  for (const auto& [known, type] : kWords) {
    if (word == known) return type;
  }
  return deviceTypeFromText(word);
}

// `orElse`: the other words `what` takes (" or off"), for the message.
std::variant<int, ConfigRefusal> percentFromText(std::string_view text, const char* what, const char* orElse = "") {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 100) {
    return ConfigRefusal{std::string(what) + " is a percent from 1 to 100" + orElse + ", not \"" + std::string(text) + "\""};
  }
  return value;
}

}  // namespace

std::variant<std::optional<PlanAttachment>, ConfigRefusal> attachmentFrom(const std::optional<std::string>& wifi,
                                                                          const std::optional<std::string>& connection,
                                                                          const std::optional<std::string>& device,
                                                                          const std::optional<std::string>& dishID,
                                                                          bool wantsDish) {
  const int given = (wifi ? 1 : 0) + (connection ? 1 : 0) + (device ? 1 : 0) + (wantsDish || dishID ? 1 : 0);
  if (given > 1) {
    return ConfigRefusal{"a plan counts one thing: a dish, a Wi-Fi network, a connection or a kind of device"};
  }
  if (wifi) return PlanAttachment::wifi(*wifi);
  if (connection) return PlanAttachment::connection(*connection);
  if (device) {
    const auto type = deviceFromWords(*device);
    if (!type || *type == NetworkDeviceType::ethernet || *type == NetworkDeviceType::wifi) {
      return ConfigRefusal{"--device takes mobile, bluetooth or usb (a phone tethered over USB), not \"" + *device + "\""};
    }
    return PlanAttachment::device(*type);
  }
  if (dishID) return PlanAttachment::dish(*dishID);
  return std::optional<PlanAttachment>();
}

std::optional<ConfigRefusal> applyLimits(DataPlan& plan, const PlanLimitRequest& request) {
  DataPlan edited = plan;
  if (request.limitAt) {
    if (*request.limitAt == "off") {
      edited.limitAtPercent.reset();
    } else {
      auto percent = percentFromText(*request.limitAt, "--limit-at", " or off");
      if (auto* refusal = std::get_if<ConfigRefusal>(&percent)) return *refusal;
      edited.limitAtPercent = std::get<int>(percent);
    }
  }
  if (request.whenAhead) {
    if (*request.whenAhead != "on" && *request.whenAhead != "off") {
      return ConfigRefusal{"--limit-when-ahead takes on or off, not \"" + *request.whenAhead + "\""};
    }
    edited.limitWhenAhead = *request.whenAhead == "on";
  }
  if (request.alerts) {
    std::vector<int> percents;
    if (*request.alerts != "none") {
      std::string_view rest = *request.alerts;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        auto percent = percentFromText(utf8::trimWhitespace(rest.substr(0, comma)), "each of --alerts");
        if (auto* refusal = std::get_if<ConfigRefusal>(&percent)) return *refusal;
        percents.push_back(std::get<int>(percent));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    edited.alertPercents = cleanAlertPercents(std::move(percents));
  }
  plan = std::move(edited);
  return std::nullopt;
}

std::variant<DataPlan*, ConfigRefusal> onePlan(Config& config, const std::string& planRef) {
  auto matches = [&](const DataPlan& plan) { return plan.id == planRef || plan.name == planRef; };
  const auto count = std::count_if(config.plans.begin(), config.plans.end(), matches);
  if (count == 0) return ConfigRefusal{"there is no plan " + planRef};
  if (count > 1) return ConfigRefusal{"several plans are named " + planRef + "; give the plan's id"};
  return &*std::find_if(config.plans.begin(), config.plans.end(), matches);
}

}  // namespace vantry::PlanEdits
