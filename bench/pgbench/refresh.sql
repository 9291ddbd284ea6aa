-- POST /oauth/token with a refresh token: the client, the token row, the
-- user, then in one transaction the spending of the token and the new token
-- row of the same grant, and the consent's last use. Each client spends the
-- row its previous transaction stored (the first one is seeded: token_hash =
-- client_id * 1e9 + 5e8 + 1).
\set i :i + 1
\set h :client_id * 1000000000 + 500000000 + :i
\set next :h + 1
SELECT id, client_id, client_secret, name, redirect_uris, grant_types, scopes, is_active, trusted, created_at, updated_at FROM oauth_clients WHERE client_id = :cid AND is_active = true;
SELECT id, token_hash, user_id, client_id, scopes, expires_at, created_at, grant_id, spent_at FROM refresh_tokens WHERE token_hash = :h \gset rt_
SELECT id, email, password_hash, first_name, second_name, birth_date, sex, is_admin, created_at, updated_at FROM users WHERE id = :user;
BEGIN;
UPDATE refresh_tokens SET spent_at = now() WHERE id = :rt_id AND spent_at IS NULL;
INSERT INTO refresh_tokens (token_hash, user_id, client_id, scopes, expires_at, created_at, grant_id) VALUES (:next, :user, :crow, :scopes, now() + interval '7 days', now(), COALESCE(:rt_grant_id, gen_random_uuid())) RETURNING id, token_hash, user_id, client_id, scopes, expires_at, created_at, grant_id, spent_at;
COMMIT;
UPDATE user_consents SET last_used_at = now() WHERE user_id = :user AND client_id = :crow AND revoked_at IS NULL AND (expires_at IS NULL OR expires_at > now());
