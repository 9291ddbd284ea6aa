#include "services/service.h"
#include "util/error.h"
