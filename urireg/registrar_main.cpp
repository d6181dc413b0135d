/*
 * Runs one registration from the command line and reports it. registrar_main checks the argument
 * count and the verb, hands both paths to run_registration, and has format_result_line turn the
 * outcome into text with the word from outcome_word. is_success_outcome then picks the exit code.
 * The result goes to standard output and the explanation to standard error, so a caller can read
 * the one without the other.
 */
#include "urireg/registrar_main.h"

#include <absl/strings/str_format.h>

#include <cstdio>
#include <cstring>

namespace urireg {

const char* outcome_word(uint32_t outcome) {
  // Indexed by the numeric value of Outcome, so the order must follow the enum: registered is 4
  // and gives the fifth word. A value past the end gives "unknown".
  static const char* const kWords[] = {"unsupported_os",    "already_absent",  "removed",
                                       "validation_failed", "registered",      "identity_conflict",
                                       "updated",           "already_current", "system_error",
                                       "invalid_arguments", "reregistered",    "comparison_unavailable"};
  return outcome < sizeof kWords / sizeof kWords[0] ? kWords[outcome] : "unknown";
}

bool is_success_outcome(uint32_t outcome) {
  return outcome != validation_failed && outcome != identity_conflict && outcome != system_error &&
         outcome != invalid_arguments;
}

std::string format_result_line(const RegistrationOutcome& r) {
  // An empty descriptor is printed as "-", so each field keeps a value after its "=".
  return absl::StrFormat(
      "outcome=%s hresult=0x%08X compared=%s package_descriptor=%s installed_descriptor=%s hosts=%zu",
      outcome_word(r.outcome), static_cast<uint32_t>(r.hresult), r.compared ? "yes" : "no",
      r.package_descriptor.empty() ? "-" : r.package_descriptor,
      r.installed_descriptor.empty() ? "-" : r.installed_descriptor, r.hosts);
}

int registrar_main(int argc, char** argv) {
  const bool verb_ok = argc == 4 && (std::strcmp(argv[1], "register") == 0 || std::strcmp(argv[1], "unregister") == 0);
  if (!verb_ok) {
    fputs("Usage: ZelvoraUriRegistrar register|unregister <msix> <external-root>\n", stderr);
    return REGISTRAR_EXIT_USAGE;
  }
  const Verb verb = std::strcmp(argv[1], "register") == 0 ? Verb::Register : Verb::Unregister;
  const RegistrationOutcome r = run_registration(verb, argv[2], argv[3]);
  printf("%s\n", format_result_line(r).c_str());
  // Flushed before anything goes to standard error, so the result line comes first when both share
  // a terminal.
  fflush(stdout);
  // The result line is what the caller reads; the text beside its code is
  // for the person at the terminal.
  if (const std::string text = hresult_message(r.hresult); !text.empty()) {
    fprintf(stderr, "hresult=0x%08X: %s%s\n", static_cast<uint32_t>(r.hresult), text.c_str(),
            r.outcome == invalid_arguments ? " (both paths must be absolute)" : "");
    fflush(stderr);
  }
  return is_success_outcome(r.outcome) ? 0 : 1;
}

}  // namespace urireg
