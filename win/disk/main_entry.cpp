// Fendo process entry. The command dispatch grows as the modes land.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  if (argc < 4) {
    fprintf(stderr, "Usage: Fendo <server> <login> <password> [command] [args...]\n");
    return 22;
  }
  fprintf(stderr, "Fendo: command modes are not built yet\n");
  return 95;
}
