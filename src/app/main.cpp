#include <cstdio>
#include <cstdlib>

#include "app/startup.h"

int main() {
  int code = kestrine::app::run_application();
  // The program's own threads are not joined; ending here keeps static destructors from running
  // underneath them.
  std::fflush(nullptr);
  std::_Exit(code);
}
