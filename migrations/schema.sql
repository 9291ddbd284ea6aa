-- The whole schema. Applied in full whenever this text differs from the
-- version the database records (any edit is a new version), also to a
-- database made by an older text, so every statement only creates what is
-- missing. JSON columns are text: the service writes JSON
-- text and reads it back byte for byte.

CREATE TABLE IF NOT EXISTS users (
    id            uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    email         text        NOT NULL UNIQUE,
    password_hash text        NOT NULL,
    first_name    text        NOT NULL,
    second_name   text        NOT NULL,
    birth_date    timestamptz,
    sex           text        NOT NULL,
    is_admin      boolean     NOT NULL DEFAULT false,
    created_at    timestamptz NOT NULL DEFAULT now(),
    updated_at    timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS oauth_clients (
    id            uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    client_id     text        NOT NULL UNIQUE,
    client_secret text        NOT NULL,
    name          text        NOT NULL,
    redirect_uris text        NOT NULL,
    grant_types   text        NOT NULL,
    scopes        text        NOT NULL,
    is_active     boolean     NOT NULL DEFAULT true,
    trusted       boolean     NOT NULL,
    created_at    timestamptz NOT NULL DEFAULT now(),
    updated_at    timestamptz NOT NULL DEFAULT now()
);

-- Rows that belong to an account or a client go with it, so deleting either
-- never fails on them.
CREATE TABLE IF NOT EXISTS authorization_codes (
    id                    uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    code_hash             text        NOT NULL,
    user_id               uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    client_id             uuid        NOT NULL REFERENCES oauth_clients (id) ON DELETE CASCADE,
    redirect_uri          text        NOT NULL,
    scopes                text        NOT NULL,
    code_challenge        text        NOT NULL,
    code_challenge_method text        NOT NULL,
    expires_at            timestamptz NOT NULL,
    consumed_at           timestamptz,
    created_at            timestamptz NOT NULL
);

CREATE INDEX IF NOT EXISTS authorization_codes_code_hash_idx ON authorization_codes (code_hash);
CREATE INDEX IF NOT EXISTS authorization_codes_user_id_idx ON authorization_codes (user_id);

CREATE TABLE IF NOT EXISTS refresh_tokens (
    id         uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    token_hash text        NOT NULL,
    user_id    uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    client_id  uuid        NOT NULL REFERENCES oauth_clients (id) ON DELETE CASCADE,
    scopes     text        NOT NULL,
    expires_at timestamptz NOT NULL,
    created_at timestamptz NOT NULL
);

CREATE INDEX IF NOT EXISTS refresh_tokens_token_hash_idx ON refresh_tokens (token_hash);
CREATE INDEX IF NOT EXISTS refresh_tokens_user_id_client_id_idx ON refresh_tokens (user_id, client_id);

-- Token families: every code starts a grant, and each refresh token issued
-- from it (directly or by rotation) carries the grant's identifier, so that a
-- replayed code or a reused refresh token can end the whole family. Rows
-- written before families existed get an identifier of their own each (the
-- volatile default is evaluated per existing row). A rotated refresh token
-- is kept, marked spent, until it expires, so that its reuse is recognised.
ALTER TABLE authorization_codes ADD COLUMN IF NOT EXISTS grant_id uuid NOT NULL DEFAULT gen_random_uuid();
ALTER TABLE refresh_tokens ADD COLUMN IF NOT EXISTS grant_id uuid NOT NULL DEFAULT gen_random_uuid();
ALTER TABLE refresh_tokens ADD COLUMN IF NOT EXISTS spent_at timestamptz;

CREATE INDEX IF NOT EXISTS refresh_tokens_grant_id_idx ON refresh_tokens (grant_id);

-- The janitor finds the rows to remove by their expiry.
CREATE INDEX IF NOT EXISTS refresh_tokens_expires_at_idx ON refresh_tokens (expires_at);
CREATE INDEX IF NOT EXISTS authorization_codes_expires_at_idx ON authorization_codes (expires_at);

-- revoked_by only records who revoked; it is no reference, so removing that
-- account leaves the record as it was.
CREATE TABLE IF NOT EXISTS user_consents (
    id            uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id       uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    client_id     uuid        NOT NULL REFERENCES oauth_clients (id) ON DELETE CASCADE,
    scopes        text        NOT NULL,
    authorized_at timestamptz NOT NULL,
    last_used_at  timestamptz,
    revoked_at    timestamptz,
    revoked_by    uuid,
    expires_at    timestamptz
);

-- At most one standing consent per user and client; the consent upsert
-- names exactly this column pair and predicate as its conflict target.
CREATE UNIQUE INDEX IF NOT EXISTS user_consents_standing_key
    ON user_consents (user_id, client_id) WHERE revoked_at IS NULL;

CREATE TABLE IF NOT EXISTS positions (
    id         uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    code       text        NOT NULL UNIQUE,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS position_translations (
    position_id uuid NOT NULL REFERENCES positions (id) ON DELETE CASCADE,
    locale      text NOT NULL,
    name        text NOT NULL,
    description text,
    UNIQUE (position_id, locale)
);

CREATE TABLE IF NOT EXISTS permissions (
    id          uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    code        text        NOT NULL UNIQUE,
    description text,
    created_at  timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS position_permissions (
    position_id   uuid NOT NULL REFERENCES positions (id) ON DELETE CASCADE,
    permission_id uuid NOT NULL REFERENCES permissions (id) ON DELETE CASCADE,
    UNIQUE (position_id, permission_id)
);

CREATE INDEX IF NOT EXISTS position_permissions_permission_id_idx ON position_permissions (permission_id);

-- No unique key: every assignment inserts a row of its own. assigned_by is
-- a record, not a reference, like user_consents.revoked_by.
CREATE TABLE IF NOT EXISTS user_positions (
    user_id     uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    position_id uuid        NOT NULL REFERENCES positions (id) ON DELETE CASCADE,
    assigned_by uuid,
    valid_from  timestamptz NOT NULL,
    valid_to    timestamptz
);

CREATE INDEX IF NOT EXISTS user_positions_user_id_idx ON user_positions (user_id);
CREATE INDEX IF NOT EXISTS user_positions_position_id_idx ON user_positions (position_id);

-- The keys that sign ID tokens. A key is published from created_at on and
-- signs from not_before until not_after; the private key is sealed under the
-- service's key-encryption key with the kid as associated data. generation
-- numbers the keys of one algorithm, so that instances racing to add the
-- next key add exactly one.
CREATE TABLE IF NOT EXISTS signing_keys (
    kid         text        PRIMARY KEY,
    alg         text        NOT NULL,
    generation  bigint      NOT NULL,
    public_jwk  text        NOT NULL,
    private_key text        NOT NULL,
    created_at  timestamptz NOT NULL,
    not_before  timestamptz NOT NULL,
    not_after   timestamptz NOT NULL,
    revoked_at  timestamptz,
    UNIQUE (alg, generation)
);

-- What an ID token of a token family says about the sign-in it came from:
-- when the user authenticated and the nonce the client sent. Written with
-- the code of an openid request; every refresh of the family reads it.
CREATE TABLE IF NOT EXISTS openid_grants (
    grant_id   uuid        PRIMARY KEY,
    auth_time  timestamptz NOT NULL,
    nonce      text        NOT NULL,
    created_at timestamptz NOT NULL
);

-- What a client chose for OpenID Connect: the algorithm its ID tokens are
-- signed with, the addresses it may be sent back to after signing out (a
-- JSON array like redirect_uris), and where it hears of a sign-out by
-- back-channel ('' for nowhere). Existing clients keep RS256 and none.
ALTER TABLE oauth_clients ADD COLUMN IF NOT EXISTS id_token_signed_response_alg text NOT NULL DEFAULT 'RS256';
ALTER TABLE oauth_clients ADD COLUMN IF NOT EXISTS post_logout_redirect_uris text NOT NULL DEFAULT '[]';
ALTER TABLE oauth_clients ADD COLUMN IF NOT EXISTS backchannel_logout_uri text NOT NULL DEFAULT '';

-- The janitor looks for codes by token family when it removes the sign-in
-- records of families that have nothing left.
CREATE INDEX IF NOT EXISTS authorization_codes_grant_id_idx ON authorization_codes (grant_id);

-- A browser's sign-in session. The cookie holds 32 random bytes; only their
-- SHA-256 (token_hash) is kept. id is the session's public name: the sid of
-- the ID tokens issued under it and what a user's list of sessions shows.
-- A session ends at expires_at, or earlier once it has not been seen for the
-- idle timeout (last_seen_at is moved on at most once a minute).
CREATE TABLE IF NOT EXISTS signin_sessions (
    id           uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    token_hash   text        NOT NULL UNIQUE,
    user_id      uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    created_at   timestamptz NOT NULL,
    last_seen_at timestamptz NOT NULL,
    expires_at   timestamptz NOT NULL,
    auth_time    timestamptz NOT NULL,
    amr          text        NOT NULL,
    address      text        NOT NULL,
    user_agent   text        NOT NULL
);

CREATE INDEX IF NOT EXISTS signin_sessions_user_id_idx ON signin_sessions (user_id);
CREATE INDEX IF NOT EXISTS signin_sessions_expires_at_idx ON signin_sessions (expires_at);
CREATE INDEX IF NOT EXISTS signin_sessions_last_seen_at_idx ON signin_sessions (last_seen_at);

-- Messages that a change must send (a mail, a notice to another server),
-- written in the same transaction as the change and delivered by a
-- background sender with bounded retries. payload is sealed under the
-- key-encryption key with the message's id as associated data, and is
-- emptied once the message is sent or given up: a link with a token never
-- stays readable at rest. Finished rows are removed after a while.
CREATE TABLE IF NOT EXISTS outbox (
    id              uuid        PRIMARY KEY,
    kind            text        NOT NULL,
    payload         text        NOT NULL,
    status          text        NOT NULL DEFAULT 'pending',
    attempts        integer     NOT NULL DEFAULT 0,
    next_attempt_at timestamptz NOT NULL DEFAULT now(),
    last_error      text,
    created_at      timestamptz NOT NULL DEFAULT now(),
    finished_at     timestamptz
);

CREATE INDEX IF NOT EXISTS outbox_due_idx ON outbox (next_attempt_at) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS outbox_finished_idx ON outbox (finished_at) WHERE status <> 'pending';

-- How a client proves who it is at the token, revocation and introspection
-- endpoints, and the public keys it signs its assertions with (a JWK set, for
-- private_key_jwt). Empty method: a client registered before methods were
-- kept, which authenticates as it always did. registration holds what a
-- client that registered itself said about itself (its links and contacts,
-- JSON), empty for clients an administrator made; registration_token_hash is
-- the digest of the token it manages itself with.
ALTER TABLE oauth_clients ADD COLUMN IF NOT EXISTS token_endpoint_auth_method text NOT NULL DEFAULT '';
ALTER TABLE oauth_clients ADD COLUMN IF NOT EXISTS jwks text NOT NULL DEFAULT '';
ALTER TABLE oauth_clients ADD COLUMN IF NOT EXISTS registration text NOT NULL DEFAULT '';
ALTER TABLE oauth_clients ADD COLUMN IF NOT EXISTS registration_token_hash text NOT NULL DEFAULT '';

-- Addresses are compared without case: sign-in, registration and the
-- operator's commands look accounts up by lower(email). The index is not
-- unique, so a database that already holds addresses differing only in case
-- keeps them (each then signs in by its exact spelling); new duplicates are
-- refused by the service.
CREATE INDEX IF NOT EXISTS users_email_lower_idx ON users (lower(email));

-- When the address was shown to be the user's, by a verification link.
ALTER TABLE users ADD COLUMN IF NOT EXISTS email_verified_at timestamptz;

-- An account's authenticator app: the 20-byte secret sealed under the
-- key-encryption key with the user id as associated data. confirmed_at is
-- null while the enrolment waits for its first good code; last_step is the
-- newest 30-second step whose code was accepted, so no code counts twice.
CREATE TABLE IF NOT EXISTS totp_factors (
    user_id      uuid        PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    secret       text        NOT NULL,
    confirmed_at timestamptz,
    last_step    bigint      NOT NULL DEFAULT 0,
    created_at   timestamptz NOT NULL
);

-- An account's single-use recovery codes, as SHA-256 digests; a new set
-- replaces the old one.
CREATE TABLE IF NOT EXISTS recovery_codes (
    user_id    uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    code_hash  text        NOT NULL,
    used_at    timestamptz,
    created_at timestamptz NOT NULL,
    PRIMARY KEY (user_id, code_hash)
);

-- An account's passkeys (WebAuthn credentials): the credential id and the
-- public key as a JWK, the COSE algorithm, the authenticator's signature
-- counter, the attestation format it registered with (only "none" is
-- accepted as such; any other is kept, never trusted), and its flags: whether
-- it verified the user and whether it may be synced to other devices.
CREATE TABLE IF NOT EXISTS passkeys (
    id              uuid        PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id         uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    credential_id   text        NOT NULL UNIQUE,
    public_key      text        NOT NULL,
    algorithm       integer     NOT NULL,
    sign_count      bigint      NOT NULL,
    name            text        NOT NULL,
    attestation_fmt text        NOT NULL,
    backup_eligible boolean     NOT NULL,
    created_at      timestamptz NOT NULL,
    last_used_at    timestamptz
);

CREATE INDEX IF NOT EXISTS passkeys_user_id_idx ON passkeys (user_id);

-- How the user of a token family signed in (RFC 8176 values, a JSON array).
ALTER TABLE openid_grants ADD COLUMN IF NOT EXISTS amr text NOT NULL DEFAULT '["pwd"]';

-- Single-use tokens of password-reset and address-verification links, kept
-- only as their SHA-256. One of each purpose per account: a new link
-- replaces the old. email is the address the link went to; for a
-- verification it is the address that becomes the account's.
CREATE TABLE IF NOT EXISTS account_tokens (
    token_hash text        PRIMARY KEY,
    purpose    text        NOT NULL,
    user_id    uuid        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    email      text        NOT NULL,
    expires_at timestamptz NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (user_id, purpose)
);

-- Initial access tokens for client registration, by their SHA-256 digest:
-- each is good for uses_left more registrations (any number when null) until
-- expires_at (for good when null).
CREATE TABLE IF NOT EXISTS registration_tokens (
    token_hash text        PRIMARY KEY,
    uses_left  integer,
    expires_at timestamptz,
    created_at timestamptz NOT NULL
);

-- The sign-in session a token family was issued under (its sid), so that the
-- session's end can find its families; NULL for families from before, or
-- from a sign-in that kept no session. Families of requests without openid
-- that came with a session get a row here too.
ALTER TABLE openid_grants ADD COLUMN IF NOT EXISTS sid uuid;
CREATE INDEX IF NOT EXISTS openid_grants_sid_idx ON openid_grants (sid) WHERE sid IS NOT NULL;
