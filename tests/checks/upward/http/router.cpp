#include "middleware/error.h"
#include "util/log.h"
