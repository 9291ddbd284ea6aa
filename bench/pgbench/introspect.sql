-- POST /oauth/introspect: the client by its identifier, then the token's
-- user, positions and permissions.
SELECT id, client_id, client_secret, name, redirect_uris, grant_types, scopes, is_active, trusted, created_at, updated_at FROM oauth_clients WHERE client_id = :cid AND is_active = true;
SELECT id, email, password_hash, first_name, second_name, birth_date, sex, is_admin, created_at, updated_at FROM users WHERE id = :user;
SELECT p.id, p.code, COALESCE(pt.name, p.code) AS name, pt.description FROM user_positions up JOIN positions p ON up.position_id = p.id LEFT JOIN position_translations pt ON pt.position_id = p.id AND pt.locale = :locale WHERE up.user_id = :user AND (up.valid_to IS NULL OR up.valid_to > now()) ORDER BY name;
SELECT DISTINCT perm.id, perm.code, COALESCE(perm.description, ''), perm.created_at FROM user_positions up JOIN position_permissions pp ON pp.position_id = up.position_id JOIN permissions perm ON pp.permission_id = perm.id WHERE up.user_id = :user AND (up.valid_to IS NULL OR up.valid_to > now()) ORDER BY perm.code;
