// The Fendo executable: everything runs in fendo_main (main_entry).
#include "main_entry.h"

int main(int argc, char** argv) { return fendo_main(argc, argv); }
