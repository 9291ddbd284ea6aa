#include "handlers/oauth_handler.h"
#include "repositories/user_repository.h"
#include "db/pg.h"
#include "db/redis.h"
