-- POST /oauth/revoke of a refresh token: the client, then one batch: BEGIN,
-- the token's look that takes its family's lock, the deletion of the
-- family's unspent tokens and of the token, and COMMIT. Client c spends the
-- seeded rows c * 1e9 + 1, + 2, ... in turn.
\set i :i + 1
\set h :client_id * 1000000000 + :i
SELECT id, client_id, client_secret, name, redirect_uris, grant_types, scopes, is_active, trusted, created_at, updated_at, id_token_signed_response_alg, post_logout_redirect_uris, backchannel_logout_uri, token_endpoint_auth_method, jwks, registration, registration_token_hash FROM oauth_clients WHERE client_id = :cid AND is_active = true;
\startpipeline
BEGIN;
SELECT user_id, client_id, grant_id, CASE WHEN client_id = :crow THEN (SELECT true FROM pg_advisory_xact_lock(1718382956, hashtext(grant_id::text))) END FROM refresh_tokens WHERE token_hash = :h;
WITH t AS (SELECT id, grant_id FROM refresh_tokens WHERE token_hash = :h AND client_id = :crow) DELETE FROM refresh_tokens r USING t WHERE r.grant_id = t.grant_id AND (r.spent_at IS NULL OR r.id = t.id);
COMMIT;
\endpipeline
