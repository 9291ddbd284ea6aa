-- POST /oauth/token with a refresh token: the client, the token row, the
-- user, then the rotation's transaction as the service sends it: BEGIN, the
-- family's shared lock and the one statement that spends the token and
-- stores its successor go out together (a pipeline), the COMMIT after them.
-- (The consent's last use is written in batches, apart from the requests.)
-- Each client spends the row its previous transaction stored (the first one
-- is seeded: token_hash = client_id * 1e9 + 5e8 + 1).
\set i :i + 1
\set h :client_id * 1000000000 + 500000000 + :i
\set next :h + 1
SELECT id, client_id, client_secret, name, redirect_uris, grant_types, scopes, is_active, trusted, created_at, updated_at FROM oauth_clients WHERE client_id = :cid AND is_active = true;
SELECT id, token_hash, user_id, client_id, scopes, expires_at, created_at, grant_id, spent_at FROM refresh_tokens WHERE token_hash = :h \gset rt_
SELECT id, email, password_hash, first_name, second_name, birth_date, sex, is_admin, created_at, updated_at FROM users WHERE id = :user;
\startpipeline
BEGIN;
SELECT pg_advisory_xact_lock_shared(1718382956, hashtext(:rt_grant_id::text)), pg_current_xact_id()::text, pg_backend_pid();
WITH spent AS (UPDATE refresh_tokens SET spent_at = now() WHERE id = :rt_id AND spent_at IS NULL RETURNING 1) INSERT INTO refresh_tokens (token_hash, user_id, client_id, scopes, expires_at, created_at, grant_id) SELECT :next, :user::uuid, :crow::uuid, :scopes, now() + interval '7 days', now(), COALESCE(:rt_grant_id::uuid, gen_random_uuid()) FROM spent RETURNING id;
\endpipeline
COMMIT;
