// kestrine-server-output: the relay that keeps a launched dedicated server's console output. It
// reads the server's output from its standard input and writes it to its standard output, the
// launch's output file in the server's data folder, until the last writer is gone.
#include "server/server_output.h"

int main() {
  kestrine::relay_server_output(0, 1);
  return 0;
}
