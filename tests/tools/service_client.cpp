// parvel-service-client: the app's service client from the command line,
// for tests and CI; signed as the app, never installed.
//
//   parvel-service-client [--install-parent DIR] [--bundle DIR] [--recovery]
//       (OPERATION [PAYLOAD_JSON] | --check-updates | --urls CHANNEL VERSION
//        | --terminate-orphans)
//
// Speaks as an app running from --bundle (default: the app in the install
// parent) whose installed place is --install-parent (default: the
// build's). OPERATION is sent with PAYLOAD_JSON (default {}) under a fresh
// upper-case UUID, with --recovery as a recovery send (which the bridge
// allows only for "status.get" and "agent.prepare_restart"). Without an
// operation, every line "OPERATION [PAYLOAD_JSON]" of standard input is
// sent in turn through one client.
//
// Prints one compact JSON line per result, flushed at once; "result" is
//   ok                     request_id, agent_version, payload (its JSON, or
//                          null without one)
//   transport              code, detail
//   typed                  code, recovery
//   interrupted, invalidated, incompatible_version
//   error                  detail (a JSON decoding error, or no request)
//   up_to_date, no_compatible_release
//   update_available       version, download_url
//   in_app_update_available  channel, version, url, size, signature (base64)
//   orphans                all_gone
// and --urls prints {"feed","dmg_url"} of the channel and version.
//
// Exit status: 0 once the results are printed, 2 bad usage.
#include "app/service-client/service_client.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/service-client/app_bridge.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/base/json_writer.h"
#include "internal/installation/settings.h"

namespace {

using namespace parvel;
using namespace parvel::app::service_client;

constexpr const char* kUsage =
    "usage: parvel-service-client [--install-parent DIR] [--bundle DIR] [--recovery]\n"
    "           (OPERATION [PAYLOAD_JSON] | --check-updates | --urls CHANNEL VERSION\n"
    "            | --terminate-orphans)\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

void Print(const base::JsonWriter& w) {
  std::fputs(w.str().c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintError(std::string_view detail) {
  base::JsonWriter w;
  w.BeginObject().Key("result").String("error").Key("detail").String(detail).EndObject();
  Print(w);
}

void PrintFailure(const ServiceClientError& e) {
  base::JsonWriter w;
  w.BeginObject();
  switch (e.Kind()) {
    case ServiceClientError::Case::kTransport:
      w.Key("result").String("transport").Key("code").Int(e.Code());
      w.Key("detail").String(e.Detail());
      break;
    case ServiceClientError::Case::kTyped:
      w.Key("result").String("typed").Key("code").String(e.TypedError().code);
      w.Key("recovery").String(e.TypedError().recovery);
      break;
    case ServiceClientError::Case::kInterrupted:
      w.Key("result").String("interrupted");
      break;
    case ServiceClientError::Case::kInvalidated:
      w.Key("result").String("invalidated");
      break;
    case ServiceClientError::Case::kIncompatibleVersion:
      w.Key("result").String("incompatible_version");
      break;
  }
  w.EndObject();
  Print(w);
}

void PrintResponse(const ServiceClient::Response& response) {
  if (!response) return PrintFailure(response.error());
  base::JsonWriter w;
  w.BeginObject().Key("result").String("ok");
  w.Key("request_id").String(response->request_id);
  w.Key("agent_version").String(response->service_version);
  w.Key("payload");
  if (!response->payload) {
    w.Null();
  } else if (auto value = base::ParseOneJsonValue(*response->payload)) {
    std::string compact;
    if (base::JsonRaw(compact)(*value)) {
      w.Raw(compact);
    } else {
      w.String(*response->payload);
    }
  } else {
    w.String(*response->payload);
  }
  w.EndObject();
  Print(w);
}

void PrintUpdateCheck(const ServiceClient::UpdateCheck& check) {
  if (!check) {
    if (const auto* e = std::get_if<ServiceClientError>(&check.error())) return PrintFailure(*e);
    return PrintError(std::get<base::Error>(check.error()).Text());
  }
  base::JsonWriter w;
  w.BeginObject();
  if (std::holds_alternative<UpToDate>(*check)) {
    w.Key("result").String("up_to_date");
  } else if (std::holds_alternative<NoCompatibleRelease>(*check)) {
    w.Key("result").String("no_compatible_release");
  } else if (const auto* a = std::get_if<UpdateAvailable>(&*check)) {
    w.Key("result").String("update_available").Key("version").String(a->version);
    w.Key("download_url").String(a->download_url);
  } else {
    const InAppUpdateAsset& asset = std::get<InAppUpdateAvailable>(*check).asset;
    w.Key("result").String("in_app_update_available");
    w.Key("channel").String(ChannelText(asset.Channel())).Key("version").String(asset.Version());
    w.Key("url").String(asset.URL()).Key("size").Int(asset.Size());
    w.Key("signature").String(base::Base64Encode(asset.Signature()));
  }
  w.EndObject();
  Print(w);
}

void SendOne(const ServiceClient& client, std::string operation, std::string payload,
             bool recovery) {
  auto request = NewServiceRequest(std::move(operation), std::move(payload));
  if (!request) return PrintError(request.error().Text());
  PrintResponse(client.Send(*request, recovery));
}

}  // namespace

int main(int argc, char** argv) {
  std::string install_parent = installation::InstallParent();
  std::string bundle;
  bool recovery = false;
  std::string mode;  // "", "check", "urls", "orphans"
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--install-parent" && has_value) {
      install_parent = argv[++i];
    } else if (a == "--bundle" && has_value) {
      bundle = argv[++i];
    } else if (a == "--recovery") {
      recovery = true;
    } else if ((a == "--check-updates" || a == "--urls" || a == "--terminate-orphans") &&
               mode.empty()) {
      mode = a.substr(2);
    } else if (a.starts_with("--")) {
      return Usage();
    } else {
      positional.emplace_back(a);
    }
  }
  if (bundle.empty()) bundle = base::JoinPath(install_parent, installation::kAppBundleName);

  if (mode == "urls") {
    if (recovery || positional.size() != 2) return Usage();
    const auto channel = InAppUpdateChannelFromText(positional[0]);
    if (!channel) return Usage();
    auto feed = Feed(*channel);
    auto dmg = DmgURL(*channel, positional[1]);
    if (!feed || !dmg) {
      PrintError((feed ? dmg.error() : feed.error()).Text());
      return 0;
    }
    base::JsonWriter w;
    w.BeginObject().Key("feed").String(*feed).Key("dmg_url").String(*dmg).EndObject();
    Print(w);
    return 0;
  }
  if (mode == "terminate-orphans") {
    if (recovery || !positional.empty()) return Usage();
    base::JsonWriter w;
    w.BeginObject().Key("result").String("orphans");
    w.Key("all_gone").Bool(TerminateOrphanedService(install_parent)).EndObject();
    Print(w);
    return 0;
  }
  if (mode == "check-updates" && (recovery || !positional.empty())) return Usage();
  if (positional.size() > 2) return Usage();

  const ServiceClient client(NewServiceBridge(bundle, install_parent));
  if (mode == "check-updates") {
    PrintUpdateCheck(client.CheckForUpdates());
    return 0;
  }
  if (!positional.empty()) {
    SendOne(client, positional[0], positional.size() > 1 ? positional[1] : "{}", recovery);
    return 0;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    SendOne(client, line.substr(0, space),
            space == std::string::npos ? "{}" : line.substr(space + 1), recovery);
  }
  return 0;
}
