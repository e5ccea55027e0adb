#include "cli/root.h"

#include <cstdio>

namespace cli {

int execute(int, char**, const char* version) {
  std::printf("tesmiro-assistant version %s\n", version);
  return 0;
}

}  // namespace cli
