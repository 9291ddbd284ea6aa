#include "db/pg.h"
#include "db/redis.h"
#include "handlers/oauth_handler.h"
#include "repositories/user_repository.h"
