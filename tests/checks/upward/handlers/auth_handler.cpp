#include "middleware/auth.h"
#include "services/service.h"
