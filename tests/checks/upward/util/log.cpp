#include "models/api_error.h"
