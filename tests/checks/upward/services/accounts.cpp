#include "handlers/oauth_handler.h"
#include "repositories/user_repository.h"
