// The Zelvora executable: everything runs in zelvora_main (launcher_main).
#include "launcher/launcher_main.h"

int main(int argc, char** argv) { return zelvora::zelvora_main(argc, argv); }
