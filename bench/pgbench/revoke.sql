-- POST /oauth/revoke of a refresh token: the client, the token row, the end
-- of its grant's other unspent tokens, its own deletion. Client c spends the
-- seeded rows c * 1e9 + 1, + 2, ... in turn.
\set i :i + 1
\set h :client_id * 1000000000 + :i
SELECT id, client_id, client_secret, name, redirect_uris, grant_types, scopes, is_active, trusted, created_at, updated_at FROM oauth_clients WHERE client_id = :cid AND is_active = true;
SELECT id, token_hash, user_id, client_id, scopes, expires_at, created_at, grant_id, spent_at FROM refresh_tokens WHERE token_hash = :h \gset rt_
DELETE FROM refresh_tokens WHERE grant_id = :rt_grant_id AND spent_at IS NULL;
DELETE FROM refresh_tokens WHERE id = :rt_id;
