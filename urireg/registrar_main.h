// ZelvoraUriRegistrar's command line and result line.
//
//   ZelvoraUriRegistrar register|unregister <package file> <external root>
//
// One run, then exactly one line on standard output:
//   outcome=<word> hresult=0x<8 hex> compared=yes|no
//   package_descriptor=<8 hex or -> installed_descriptor=<8 hex or -> hosts=<n>
// and exit code 0 for the outcomes that count as success, 1 for the
// others. A wrong argument count or verb prints the usage on standard error
// and exits with 2.
#pragma once
#include <string>

#include "urireg/registration.h"

namespace urireg {

constexpr int REGISTRAR_EXIT_USAGE = 2;

int registrar_main(int argc, char** argv);

const char* outcome_word(uint32_t outcome);
// False for validation_failed, identity_conflict, system_error and
// invalid_arguments.
bool is_success_outcome(uint32_t outcome);
std::string format_result_line(const RegistrationOutcome& outcome);

}  // namespace urireg
