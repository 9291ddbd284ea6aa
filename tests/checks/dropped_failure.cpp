// Compiled, not run: a call that drops the Result or Error it returns must not
// build. DROP_RESULT and DROP_ERROR each drop one; without either, the same
// calls are checked and the file builds.
#include "util/error.h"

namespace latchkey {

Result<int> ParsePort(const char* text);
Error SaveUser(int id);

int Use() {
#if defined(DROP_RESULT)
  ParsePort("8080");
#elif defined(DROP_ERROR)
  SaveUser(1);
#else
  if (Error err = SaveUser(1)) return -1;
  if (Result<int> port = ParsePort("8080")) return *port;
#endif
  return 0;
}

}  // namespace latchkey
