-- POST /oauth/token with a refresh token: one statement reads the client,
-- the token row and its user, then the rotation's transaction as the service
-- sends it: BEGIN, the family's shared lock and the one statement that spends
-- the token and stores its successor go out together (a pipeline), the
-- COMMIT after them. (The consent's last use is written in batches, apart
-- from the requests.) The spend finds the token's row by its digest (the
-- service names the id that the read returned: the same index look-up).
-- Each client spends the row its previous transaction stored (the first one
-- is seeded: token_hash = client_id * 1e9 + 5e8 + 1).
\set i :i + 1
\set h :client_id * 1000000000 + 500000000 + :i
\set next :h + 1
SELECT client.*, t.*, u.id, u.email, u.password_hash, u.first_name, u.second_name, u.birth_date, u.sex, u.is_admin, u.created_at, u.updated_at, u.email_verified_at FROM (SELECT 1) AS one LEFT JOIN (SELECT id, client_id, client_secret, name, redirect_uris, grant_types, scopes, is_active, trusted, created_at, updated_at, id_token_signed_response_alg, post_logout_redirect_uris, backchannel_logout_uri, token_endpoint_auth_method, jwks, registration, registration_token_hash FROM oauth_clients WHERE client_id = :cid AND is_active = true) client ON true LEFT JOIN (SELECT id, token_hash, user_id, client_id, scopes, expires_at, created_at, grant_id, spent_at FROM refresh_tokens WHERE token_hash = :h) t ON true LEFT JOIN users u ON u.id = t.user_id \gset rt_
\startpipeline
BEGIN;
SELECT pg_advisory_xact_lock_shared(1718382956, hashtext(:rt_grant_id::text)), pg_current_xact_id()::text, pg_backend_pid();
WITH spent AS (UPDATE refresh_tokens SET spent_at = now() WHERE token_hash = :h AND spent_at IS NULL RETURNING 1) INSERT INTO refresh_tokens (token_hash, user_id, client_id, scopes, expires_at, created_at, grant_id) SELECT :next, :user::uuid, :crow::uuid, :scopes, (now() + interval '7 days')::timestamptz, now()::timestamptz, COALESCE(:rt_grant_id::uuid, gen_random_uuid()) FROM spent RETURNING id;
\endpipeline
COMMIT;
