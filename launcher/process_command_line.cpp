/*
 * Puts the product's switches on the engine's command line, then applies the product's own
 * switches to the settings store and the host list. The result of Init guards all of it, so the
 * additions are made once per process.
 */
#include "launcher/process_command_line.h"

#include "launcher/engine/command_line.h"
#include "launcher/settings.h"

namespace zelvora {

std::string with_root_store_feature(const std::string& features) {
  if (features.empty()) return kRootStoreFeature;
  // This is a plain text search: "A,B" becomes "A,B,ChromeRootStoreUsed", and a second pass leaves
  // that as it is.
  if (features.find(kRootStoreFeature) != std::string::npos) return features;
  return features + "," + kRootStoreFeature;
}

bool InitProcessCommandLine(int argc, const char* const* argv) {
  if (!engine::CommandLine::Init(argc, argv)) return false;
  engine::CommandLine& cl = *engine::CommandLine::ForCurrentProcess();

  const std::string type = cl.GetSwitchValueASCII("type");
  // Leaves before the first settings access, so these process types neither read nor write the
  // store here.
  if (type == "crashpad-handler" || type == "fallback-handler") return true;

  const std::string lang = RG_GetLang("lang");
  // A missing setting reads as empty and so leaves any "lang" from the arguments alone.
  if (lang.size() >= 2) cl.AppendSwitchNative("lang", lang);

  cl.AppendSwitchNative("enable-features", with_root_store_feature(cl.GetSwitchValueASCII("enable-features")));
  cl.AppendSwitchNative("autoplay-policy", "no-user-gesture-required");
  cl.AppendSwitch("no-sandbox");
  cl.AppendSwitch("no-first-run");
  cl.AppendSwitch("enable-logging");
  cl.AppendSwitchNative("log-file", app_data_path("zelvora.log"));

  const std::string zvrnet = cl.GetSwitchValueASCII("zvrnet");
  if (!zvrnet.empty()) {
    set_service_host0(zvrnet);
    set_service_host1(zvrnet);
  }

  if (cl.HasSwitch("one")) RG_SetString("zvd_two_windows_mode", "0");
  if (cl.HasSwitch("two")) RG_SetString("zvd_two_windows_mode", "1");
  return true;
}

}  // namespace zelvora
