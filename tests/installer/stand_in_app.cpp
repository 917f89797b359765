// A stand-in for the installed app's executable: it runs, whatever its
// arguments, until it is killed, as a tray or an update mode would.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
