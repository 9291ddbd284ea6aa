-- GET /api/v1/me: the bearer check reads the token's client and user; the
-- handler answers with that user.
SELECT id, client_id, client_secret, name, redirect_uris, grant_types, scopes, is_active, trusted, created_at, updated_at FROM oauth_clients WHERE id = :crow AND is_active = true;
SELECT id, email, password_hash, first_name, second_name, birth_date, sex, is_admin, created_at, updated_at FROM users WHERE id = :user;
