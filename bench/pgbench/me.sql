-- GET /api/v1/me: the bearer check reads the token's client and user in one
-- statement; the handler answers with that user.
SELECT c.trusted, u.id, u.email, u.password_hash, u.first_name, u.second_name, u.birth_date, u.sex, u.is_admin, u.created_at, u.updated_at FROM (SELECT 1) AS one LEFT JOIN oauth_clients c ON c.id = :crow AND c.is_active = true LEFT JOIN users u ON u.id = :user;
