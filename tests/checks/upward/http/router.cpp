#include "middleware/error.h"
#include "models/api_error.h"
#include "util/log.h"
