// The ZelvoraUriRegistrar executable: everything runs in registrar_main.
#include "urireg/registrar_main.h"

int main(int argc, char** argv) { return urireg::registrar_main(argc, argv); }
