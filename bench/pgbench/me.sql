-- GET /api/v1/me: the bearer check reads the token's client and user in one
-- statement; the handler answers with that user.
SELECT c.trusted, u.id, u.email, u.password_hash, u.first_name, u.second_name, u.birth_date, u.sex, u.is_admin, u.created_at, u.updated_at, u.email_verified_at, (EXISTS (SELECT 1 FROM totp_factors t WHERE t.user_id = u.id AND t.confirmed_at IS NOT NULL) OR EXISTS (SELECT 1 FROM passkeys k WHERE k.user_id = u.id)) FROM (SELECT 1) AS one LEFT JOIN oauth_clients c ON c.id = :crow AND c.is_active = true LEFT JOIN users u ON u.id = :user;
