/*
 * Runs the OAuth repository against a real database: clients, authorization codes, refresh tokens,
 * consents, and the combined reads that answer for a token's client and user. The fixture builds a
 * new TestDatabase for each case and hands its pool to the OAuth and user repositories, so rows
 * made through one are visible to the other. Cases usually create a user and a client, act through
 * the repository, then check by reading back through it or by direct SQL. Direct SQL also sets up
 * states such as inactive clients and expired consents. Several checks count a whole table, so
 * they rely on starting without rows.
 */
#include "repositories/oauth_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "repositories/errors.h"
#include "repositories/position_repository.h"
#include "repositories/user_repository.h"
#include "support/stores.h"
#include "support/users.h"

namespace latchkey::repositories {
namespace {

using namespace std::chrono;

// A fixed instant with a fraction, to see that microseconds survive the store.
Time at(int y, unsigned m, unsigned d, long us = 0) {
  // The time of day is fixed at 09:30 UTC and us is added to it: at(2024, 5, 1, 250000) is
  // 09:30:00.25 on 1 May 2024.
  return Time(sys_days(year(y) / month(m) / day(d))) + hours(9) + minutes(30) + microseconds(us);
}

// Puts an id in SQL quotes for splicing into a statement. The text form of a UUID has no quote
// characters, so nothing needs escaping.
std::string quoted(const UUID& id) { return "'" + ToString(id) + "'"; }

// Leaves the id, the active flag and the times unset; the tests expect the values for these from
// the row that the store returns.
models::OAuthClient sampleClient(std::string client_id, bool trusted = false) {
  models::OAuthClient c;
  c.ClientID = std::move(client_id);
  c.ClientSecret = "$2a$10$secretsecretsecretsecretsecretsecretsecretsecretsecre";
  // Reads the identifier from c because the parameter has been moved from by now.
  c.Name = "Client " + c.ClientID;
  c.RedirectURIs = R"(["https://app.example.com/cb"])";
  c.GrantTypes = R"(["authorization_code","refresh_token"])";
  c.Scopes = R"(["openid","profile"])";
  c.Trusted = trusted;
  return c;
}

class OAuthRepositoryTest : public ::testing::Test {
 protected:
  UUID newUser(const std::string& email) { return testing::NewTestUser(*users_, email); }

  models::OAuthClient newClient(const std::string& client_id, bool trusted = false) {
    // EXPECT is used instead of ASSERT because the fatal macros return without a value and so
    // cannot be used in a function that returns one. On failure the caller gets an empty client
    // and the test goes on, already marked as failed.
    auto created = repo_->CreateOAuthClient(sampleClient(client_id, trusted));
    EXPECT_TRUE(created) << ErrorText(created.error());
    return created ? *created : models::OAuthClient{};
  }

  // Stores a token straight away, unlike codeRow. The default expiry lies far in the future, so a
  // test that cares about expiry passes its own.
  models::RefreshTokenRow newRefreshToken(const UUID& user, const UUID& client, const std::string& hash,
                                          Time expires_at = at(2099, 1, 1)) {
    models::RefreshTokenRow row;
    row.TokenHash = hash;
    row.UserID = user;
    row.ClientID = client;
    row.Scopes = R"(["openid"])";
    row.ExpiresAt = expires_at;
    row.CreatedAt = at(2024, 5, 1, 250000);
    auto created = repo_->CreateRefreshToken(row);
    EXPECT_TRUE(created) << ErrorText(created.error());
    return created ? *created : models::RefreshTokenRow{};
  }

  // Only builds the row, so a test can change fields before storing it. The fractions of 123456
  // and 1 microseconds would show any rounding to milliseconds, and ConsumedAt is left absent,
  // meaning not yet used.
  models::AuthorizationCodeRow codeRow(const UUID& user, const UUID& client, const std::string& hash) {
    models::AuthorizationCodeRow row;
    row.CodeHash = hash;
    row.UserID = user;
    row.ClientID = client;
    row.RedirectURI = "https://app.example.com/cb";
    row.Scopes = R"(["openid","profile"])";
    row.CodeChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
    row.CodeChallengeMethod = "S256";
    row.ExpiresAt = at(2099, 1, 1, 123456);
    row.CreatedAt = at(2024, 5, 1, 1);
    return row;
  }

  std::string scalar(const std::string& sql) const { return db_.Scalar(sql); }

  // Declared first because the two repositories below are initialised from its pool; members are
  // also destroyed in reverse, so both go before the database does.
  testing::TestDatabase db_;
  std::shared_ptr<OAuthRepository> repo_ = NewOAuthRepository(db_.Pool());
  std::shared_ptr<UserRepository> users_ = NewUserRepository(db_.Pool());
};

// Leaves out the raw JSON members, whose text may be respaced by the store, so a test that cares
// about the lists has to compare them itself.
void expectSameClient(const models::OAuthClient& got, const models::OAuthClient& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.ClientID, want.ClientID);
  EXPECT_EQ(got.ClientSecret, want.ClientSecret);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.IsActive, want.IsActive);
  EXPECT_EQ(got.Trusted, want.Trusted);
  EXPECT_EQ(got.CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.UpdatedAt, want.UpdatedAt);
}

// ---- Clients ----------------------------------------------------------------

TEST_F(OAuthRepositoryTest, CreateOAuthClientReturnsTheStoredClient) {
  models::OAuthClient in = sampleClient("web-app", true);
  auto created = repo_->CreateOAuthClient(in);
  ASSERT_TRUE(created) << ErrorText(created.error());
  EXPECT_NE(created->ID, NilUUID());
  EXPECT_TRUE(created->IsActive);
  EXPECT_TRUE(created->Trusted);
  // One insert sets both times to the same instant, so a client that was never changed can be
  // recognised by their equality.
  EXPECT_EQ(created->CreatedAt, created->UpdatedAt);

  auto found = repo_->GetOAuthClientByClientID("web-app");
  ASSERT_TRUE(found) << ErrorText(found.error());
  expectSameClient(*found, *created);
  // Raw JSON columns come back as JSON with the same content; a jsonb column
  // may respace it, so compare through the database.
  EXPECT_EQ(scalar("SELECT redirect_uris::jsonb = '[\"https://app.example.com/cb\"]'::jsonb AND "
                   "grant_types::jsonb = '[\"authorization_code\", \"refresh_token\"]'::jsonb AND "
                   "scopes::jsonb = '[\"openid\", \"profile\"]'::jsonb FROM oauth_clients WHERE client_id = 'web-app'"),
            "t");

  auto duplicate = repo_->CreateOAuthClient(sampleClient("web-app"));
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(ErrorText(duplicate.error()).starts_with("failed to create OAuth client: "))
      << ErrorText(duplicate.error());
  // 23505 is PostgreSQL's unique violation. The code must still be reachable beneath the added
  // message prefix, so that callers can tell a duplicate from other failures.
  EXPECT_EQ(db::SQLState(duplicate.error()), "23505");
}

TEST_F(OAuthRepositoryTest, ClientLookupsFindOnlyActiveClientsByExactIdentifier) {
  models::OAuthClient active = newClient("Active-Client");
  models::OAuthClient inactive = newClient("inactive-client");
  // Switches the client off directly in the table; the row stays, which separates the inactive
  // cases below from the unknown ones.
  db_.Exec("UPDATE oauth_clients SET is_active = false WHERE id = " + quoted(inactive.ID));

  auto by_client_id = repo_->GetOAuthClientByClientID("Active-Client");
  ASSERT_TRUE(by_client_id) << ErrorText(by_client_id.error());
  expectSameClient(*by_client_id, active);
  auto by_id = repo_->GetOAuthClientByID(active.ID);
  ASSERT_TRUE(by_id) << ErrorText(by_id.error());
  expectSameClient(*by_id, active);

  struct Case {
    std::string name;
    // Wrapped in a function so that each lookup runs inside its own trace in the loop, whichever
    // of the two methods it calls.
    std::function<Result<models::OAuthClient>()> lookup;
  };
  const Case cases[] = {
      {"identifier in another case", [&] { return repo_->GetOAuthClientByClientID("active-client"); }},
      {"unknown identifier", [&] { return repo_->GetOAuthClientByClientID("nobody"); }},
      {"inactive by identifier", [&] { return repo_->GetOAuthClientByClientID("inactive-client"); }},
      {"inactive by UUID", [&] { return repo_->GetOAuthClientByID(inactive.ID); }},
      {"unknown UUID", [&] { return repo_->GetOAuthClientByID(NewUUID()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.lookup();
    ASSERT_FALSE(got);
    // Inactive, unknown and wrongly cased identifiers all give the same error, so a caller cannot
    // tell from it why a client was not found.
    EXPECT_EQ(got.error(), repositories::ErrNotFound);
  }
}

// The bearer check's one read: an active client's trusted flag and the user,
// each absent on its own when its row is gone or (for the client) inactive.
TEST_F(OAuthRepositoryTest, TokenCallerReadsTheActiveClientAndTheUserTogether) {
  const UUID user = newUser("caller@example.test");
  models::OAuthClient trusted = newClient("trusted-client", true);
  models::OAuthClient plain = newClient("plain-client");
  models::OAuthClient inactive = newClient("inactive-client", true);
  db_.Exec("UPDATE oauth_clients SET is_active = false WHERE id = " + quoted(inactive.ID));
  // The user repository's own read serves as the reference: the combined read has to return the
  // same user field by field.
  auto stored = users_->GetUserByID(user);
  ASSERT_TRUE(stored) << ErrorText(stored.error());

  struct Case {
    std::string name;
    UUID user;
    UUID client;
    // Has three states: true or false is the flag of an active client, absent means there is no
    // active client to speak of. A caller must not treat absent as false without meaning to.
    std::optional<bool> trusted;
    bool has_user;
  };
  const Case cases[] = {
      {"trusted client", user, trusted.ID, true, true},
      {"untrusted client", user, plain.ID, false, true},
      {"deactivated client", user, inactive.ID, std::nullopt, true},
      {"unknown client", user, NewUUID(), std::nullopt, true},
      {"unknown user", NewUUID(), trusted.ID, true, false},
      {"neither", NewUUID(), NewUUID(), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = repo_->GetTokenCaller(c.user, c.client);
    // Missing rows are not a failure. Even with neither the user nor the client known, the call
    // succeeds and both parts are simply absent.
    ASSERT_TRUE(got) << ErrorText(got.error());
    EXPECT_EQ(got->ClientTrusted, c.trusted);
    ASSERT_EQ(got->User.has_value(), c.has_user);
    if (!c.has_user) continue;
    EXPECT_EQ(got->User->ID, stored->ID);
    EXPECT_EQ(got->User->Email, stored->Email);
    EXPECT_EQ(got->User->PasswordHash, stored->PasswordHash);
    EXPECT_EQ(got->User->FirstName, stored->FirstName);
    EXPECT_EQ(got->User->SecondName, stored->SecondName);
    EXPECT_EQ(got->User->BirthDate, stored->BirthDate);
    EXPECT_EQ(got->User->Sex, stored->Sex);
    EXPECT_EQ(got->User->IsAdmin, stored->IsAdmin);
    EXPECT_EQ(got->User->CreatedAt, stored->CreatedAt);
    EXPECT_EQ(got->User->UpdatedAt, stored->UpdatedAt);
  }
}

// The one statement of introspection gives what the position repository's
// separate reads give: the same positions in the same order with their
// names, descriptions and permissions, and the same distinct permissions,
// ids and times included.
TEST_F(OAuthRepositoryTest, TokenCallerWithGrantsMatchesTheSeparateReads) {
  auto positions = NewPositionRepository(db_.Pool());
  const models::OAuthClient client = newClient("grants-client", true);
  // The upsert returns just an error, so the id is fetched by code afterwards. A failure is
  // recorded without stopping the test, and the nil id then makes later steps fail too.
  auto position = [&](const std::string& code, const std::string& locale, const std::string& name,
                      const std::optional<std::string>& description) {
    EXPECT_EQ(positions->UpsertPositionForLocale(code, locale, name, description), nullptr);
    auto p = positions->GetPositionByCode(code);
    EXPECT_TRUE(p) << ErrorText(p.error());
    return p ? p->ID : UUID{};
  };
  auto permission = [&](const std::string& code, const std::optional<std::string>& description) {
    EXPECT_EQ(positions->CreatePermission(code, description), nullptr);
    auto p = positions->GetPermissionByCode(code);
    EXPECT_TRUE(p) << ErrorText(p.error());
    return p ? p->ID : UUID{};
  };
  // The quotes inside the description have to come back unchanged from the combined statement, as
  // they do from the separate read.
  const UUID support = position("support", "de", "Kundendienst", std::string("Hilft \"Kunden\""));
  // Has a name in English only, so the German reads below fall back to its code and list it as
  // "webhooks=webhooks".
  const UUID webhooks = position("webhooks", "en", "Webhooks", std::nullopt);
  const UUID ended = position("ended", "de", "Beendet", std::nullopt);
  // Gets no permissions at all and must still be listed, with an empty permission list; joining in
  // a way that needs a permission would lose it.
  const UUID idle = position("idle", "de", "Ohne Rechte", std::nullopt);
  const UUID answer = permission("tickets.answer", std::string("Antworten"));
  const UUID close = permission("tickets.close", std::nullopt);
  const UUID old = permission("old.thing", std::nullopt);
  // The close permission is attached to two positions, which later shows whether the user's
  // permissions are kept distinct. The first pair names its type because the braced ones after it
  // take theirs from it.
  for (auto [pos, perm] : {std::pair{support, answer}, {support, close}, {webhooks, close}, {ended, old}}) {
    ASSERT_EQ(positions->AddPermissionToPosition(pos, perm), nullptr);
  }
  const UUID user = newUser("grants@example.test");
  const Time now = Now();
  // Five assignments: support without limits and again until tomorrow, webhooks and idle without
  // limits, and ended, whose period closed 24 hours ago. The first four are current, so support is
  // held twice at once.
  for (auto [pos, from, to] : {std::tuple{support, std::optional<Time>{}, std::optional<Time>{}},
                               {support, std::optional<Time>{}, std::optional<Time>{now + hours(24)}},
                               {webhooks, {}, {}},
                               {idle, {}, {}},
                               {ended, std::optional<Time>{now - hours(48)}, std::optional<Time>{now - hours(24)}}}) {
    ASSERT_EQ(positions->AssignPosition(user, pos, std::nullopt, from, to), nullptr);
  }
  // Has no assignments, so the loop also compares the two ways of reading when there is nothing to
  // list.
  const UUID bare = newUser("bare@example.test");

  for (const UUID& who : {user, bare}) {
    SCOPED_TRACE(ToString(who));
    // The names were stored under "de" and are asked for as "DE"; the German names expected below
    // show that the case of the locale does not matter.
    auto read = repo_->ReadIntrospection("grants-client", who, client.ID, "DE");
    ASSERT_TRUE(read) << ErrorText(read.error());
    const TokenCallerGrants* got = &read->Token;
    EXPECT_EQ(got->Caller.ClientTrusted, std::optional<bool>(true));
    ASSERT_TRUE(got->Caller.User.has_value());
    EXPECT_EQ(got->Caller.User->ID, who);

    auto held = positions->GetUserPositions(who, "DE");
    ASSERT_TRUE(held) << ErrorText(held.error());
    // The separate read reports no positions as an absent list while the combined one has a plain,
    // empty vector. Replacing absent by empty lets one comparison serve both users.
    const auto want_positions = held->value_or(std::vector<models::PositionLocalized>{});
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(got->Positions.size(), want_positions.size());
    for (size_t i = 0; i < want_positions.size(); ++i) {
      SCOPED_TRACE(want_positions[i].Code);
      EXPECT_EQ(got->Positions[i].Code, want_positions[i].Code);
      EXPECT_EQ(got->Positions[i].Name, want_positions[i].Name);
      EXPECT_EQ(got->Positions[i].Description, want_positions[i].Description);
      ASSERT_EQ(got->Positions[i].Permissions.size(), want_positions[i].Permissions.size());
      for (size_t j = 0; j < want_positions[i].Permissions.size(); ++j) {
        EXPECT_EQ(got->Positions[i].Permissions[j].ID, want_positions[i].Permissions[j].ID);
        EXPECT_EQ(got->Positions[i].Permissions[j].Code, want_positions[i].Permissions[j].Code);
        EXPECT_EQ(got->Positions[i].Permissions[j].Description, want_positions[i].Permissions[j].Description);
        EXPECT_EQ(got->Positions[i].Permissions[j].CreatedAt, want_positions[i].Permissions[j].CreatedAt);
      }
    }
    auto granted = positions->GetUserPermissions(who);
    ASSERT_TRUE(granted) << ErrorText(granted.error());
    // The same levelling of absent to empty as for the positions, this time for the permissions.
    const auto want_permissions = granted->value_or(std::vector<models::Permission>{});
    ASSERT_EQ(got->Permissions.size(), want_permissions.size());
    for (size_t j = 0; j < want_permissions.size(); ++j) {
      EXPECT_EQ(got->Permissions[j].ID, want_permissions[j].ID);
      EXPECT_EQ(got->Permissions[j].Code, want_permissions[j].Code);
      EXPECT_EQ(got->Permissions[j].Description, want_permissions[j].Description);
      EXPECT_EQ(got->Permissions[j].CreatedAt, want_permissions[j].CreatedAt);
    }
    if (who == user) {
      // The reads compared are not both empty: support twice (two current
      // rows), then the untranslated positions under their codes.
      std::vector<std::string> codes;
      for (const auto& p : got->Positions) codes.push_back(p.Code + "=" + p.Name);
      // Four entries from five assignments: ended is missing because its period is over, and
      // support is not merged into one.
      EXPECT_EQ(codes, (std::vector<std::string>{"support=Kundendienst", "support=Kundendienst", "idle=Ohne Rechte",
                                                 "webhooks=webhooks"}));
      // tickets.answer and tickets.close, once each, although support is held twice and close also
      // comes through webhooks. old.thing belongs to the ended position alone and drops out with
      // it.
      EXPECT_EQ(got->Permissions.size(), 2u);
    }
  }

  // Without a user there is nothing to list; the client's answer stands.
  auto nobody = repo_->ReadIntrospection("grants-client", NewUUID(), client.ID, "de");
  ASSERT_TRUE(nobody) << ErrorText(nobody.error());
  // The client is looked up independently of the user, so an unknown user does not take the
  // trusted flag away.
  EXPECT_EQ(nobody->Token.Caller.ClientTrusted, std::optional<bool>(true));
  EXPECT_FALSE(nobody->Token.Caller.User.has_value());
  EXPECT_TRUE(nobody->Token.Positions.empty());
  EXPECT_TRUE(nobody->Token.Permissions.empty());
}

// Beside the token's part, the same statement reads the asking client as
// GetOAuthClientByClientID does (active, by exact identifier) and the
// identifier of the token's client while that client is active.
TEST_F(OAuthRepositoryTest, IntrospectionReadsTheAskerBesideTheToken) {
  const models::OAuthClient holder = newClient("holder", true);
  const models::OAuthClient asker = newClient("Asker");
  const models::OAuthClient retired = newClient("retired");
  // Changes the row after the copy in retired was taken; the cases need just its id and
  // identifier, which stay the same.
  db_.Exec("UPDATE oauth_clients SET is_active = false WHERE id = " + quoted(retired.ID));
  const UUID user = newUser("asked@example.test");
  struct Case {
    std::string name;
    // The identifier of the client that asks, while client further down is the id of the client
    // that holds the token. The two are resolved separately, so either can be missing without
    // affecting the other.
    std::string asker;
    UUID user;
    UUID client;
    std::optional<models::OAuthClient> want_asker;
    std::optional<std::string> want_token_client;
    bool want_user;
  };
  // The identifier with a zero byte is built with an explicit length of 6, as the literal would
  // otherwise end at that byte. PostgreSQL text cannot hold it, so it must count as an unknown
  // asker and not fail the statement. A nil user id stands for a token without a user, and such a
  // token still gets its client's identifier.
  const Case cases[] = {
      {"another client asks", "Asker", user, holder.ID, asker, "holder", true},
      {"the holder asks", "holder", user, holder.ID, holder, "holder", true},
      {"a client's own token", "Asker", NilUUID(), holder.ID, asker, "holder", false},
      {"asker in another case", "asker", user, holder.ID, std::nullopt, "holder", true},
      {"inactive asker", "retired", user, holder.ID, std::nullopt, "holder", true},
      {"unknown asker", "nobody", user, holder.ID, std::nullopt, "holder", true},
      {"asker not storable as text", std::string("Ask\0er", 6), user, holder.ID, std::nullopt, "holder", true},
      {"token of an inactive client", "Asker", user, retired.ID, asker, std::nullopt, true},
      {"token of an unknown client", "Asker", NilUUID(), NewUUID(), asker, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = repo_->ReadIntrospection(c.asker, c.user, c.client, "en");
    ASSERT_TRUE(got) << ErrorText(got.error());
    // Fatal on a mismatch, since the asker is dereferenced below whenever one is wanted.
    ASSERT_EQ(got->Asker.has_value(), c.want_asker.has_value());
    if (c.want_asker) {
      expectSameClient(*got->Asker, *c.want_asker);
      // Covers members that expectSameClient skips. The scopes can be compared as plain text here
      // because both reads take them from the same stored row.
      auto alone = repo_->GetOAuthClientByClientID(c.asker);
      ASSERT_TRUE(alone) << ErrorText(alone.error());
      EXPECT_EQ(got->Asker->Scopes, alone->Scopes);
      EXPECT_EQ(got->Asker->TokenEndpointAuthMethod, alone->TokenEndpointAuthMethod);
      EXPECT_EQ(got->Asker->RegistrationTokenHash, alone->RegistrationTokenHash);
    }
    // Absent for an inactive client as well as an unknown one, so its absence alone means that the
    // token's client is not usable.
    EXPECT_EQ(got->TokenClientID, c.want_token_client);
    EXPECT_EQ(got->Token.Caller.User.has_value(), c.want_user);
  }
}

TEST_F(OAuthRepositoryTest, UpsertClientInsertsThenReplacesAllButIdentityAndFlags) {
  ASSERT_EQ(repo_->UpsertClient(sampleClient("seeded", true)), nullptr);
  auto first = repo_->GetOAuthClientByClientID("seeded");
  ASSERT_TRUE(first) << ErrorText(first.error());
  EXPECT_TRUE(first->IsActive);
  EXPECT_TRUE(first->Trusted);
  EXPECT_EQ(first->Name, "Client seeded");

  // Asks for trusted to be false, yet the check below expects it to stay true: the flag is taken
  // on insert and left alone on update. Changing the trust of an existing client therefore needs
  // another route than this call.
  models::OAuthClient change = sampleClient("seeded", false);
  // An empty secret overwrites the stored one; it is not read as a request to keep it.
  change.ClientSecret = "";
  change.Name = "Renamed";
  change.RedirectURIs = R"(["https://new.example.com/cb"])";
  change.GrantTypes = R"(["authorization_code"])";
  change.Scopes = R"([])";
  ASSERT_EQ(repo_->UpsertClient(change), nullptr);

  auto second = repo_->GetOAuthClientByClientID("seeded");
  ASSERT_TRUE(second) << ErrorText(second.error());
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  // Strictly later, so the update has to set a new time and cannot carry the first one over.
  EXPECT_GT(second->UpdatedAt, first->UpdatedAt);
  EXPECT_TRUE(second->Trusted);
  EXPECT_TRUE(second->IsActive);
  EXPECT_EQ(second->ClientSecret, "");
  EXPECT_EQ(second->Name, "Renamed");
  EXPECT_EQ(scalar("SELECT redirect_uris::jsonb = '[\"https://new.example.com/cb\"]'::jsonb AND "
                   "grant_types::jsonb = '[\"authorization_code\"]'::jsonb AND scopes::jsonb = '[]'::jsonb "
                   "FROM oauth_clients WHERE client_id = 'seeded'"),
            "t");

  // A deactivated client stays inactive through an upsert.
  db_.Exec("UPDATE oauth_clients SET is_active = false WHERE client_id = 'seeded'");
  // Runs the same change once more against the deactivated row. The count of one below shows that
  // the inactive row was found and updated, and not passed over in favour of a second insert.
  ASSERT_EQ(repo_->UpsertClient(change), nullptr);
  EXPECT_EQ(scalar("SELECT is_active FROM oauth_clients WHERE client_id = 'seeded'"), "f");
  EXPECT_EQ(scalar("SELECT count(*) FROM oauth_clients"), "1");
}

// ---- Authorization codes ------------------------------------------------------

TEST_F(OAuthRepositoryTest, AuthorizationCodesRoundTripWhateverTheirState) {
  UUID user = newUser("code@example.com");
  models::OAuthClient client = newClient("code-client");

  models::AuthorizationCodeRow fresh = codeRow(user, client.ID, "hash-fresh");
  models::AuthorizationCodeRow spent = codeRow(user, client.ID, "hash-spent");
  // Expired and consumed in 2020, with an empty challenge method. The read returns such a row like
  // a fresh one, so checking expiry and use is left to the caller.
  spent.ExpiresAt = at(2020, 1, 1);
  spent.ConsumedAt = at(2020, 1, 1, 500);
  spent.CodeChallengeMethod = "";

  for (const auto& in : {fresh, spent}) {
    SCOPED_TRACE(in.CodeHash);
    auto created = repo_->CreateAuthorizationCode(in);
    ASSERT_TRUE(created) << ErrorText(created.error());
    EXPECT_NE(created->ID, NilUUID());
    auto got = repo_->GetAuthorizationCodeByHash(in.CodeHash);
    ASSERT_TRUE(got) << ErrorText(got.error());
    // The row handed back by the insert and the row read later go through the same checks, so
    // neither may lose a fraction of a second or an absent ConsumedAt.
    for (const auto* row : {&*created, &*got}) {
      EXPECT_EQ(row->ID, created->ID);
      EXPECT_EQ(row->CodeHash, in.CodeHash);
      EXPECT_EQ(row->UserID, in.UserID);
      EXPECT_EQ(row->ClientID, in.ClientID);
      EXPECT_EQ(row->RedirectURI, in.RedirectURI);
      EXPECT_EQ(row->CodeChallenge, in.CodeChallenge);
      EXPECT_EQ(row->CodeChallengeMethod, in.CodeChallengeMethod);
      EXPECT_EQ(row->ExpiresAt, in.ExpiresAt);
      EXPECT_EQ(row->ConsumedAt, in.ConsumedAt);
      EXPECT_EQ(row->CreatedAt, in.CreatedAt);
    }
  }
  auto unknown = repo_->GetAuthorizationCodeByHash("hash-unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), repositories::ErrNotFound);
}

TEST_F(OAuthRepositoryTest, ConsumeAuthorizationCodeSucceedsOnceAndKeepsTheFirstTime) {
  UUID user = newUser("consume@example.com");
  models::OAuthClient client = newClient("consume-client");
  auto code = repo_->CreateAuthorizationCode(codeRow(user, client.ID, "hash-consume"));
  ASSERT_TRUE(code) << ErrorText(code.error());

  // The result has two layers: the outer one tells whether the statement failed, the bool inside
  // whether this very call spent the code. Testing the outer layer alone would accept a replay.
  auto first = repo_->ConsumeAuthorizationCodeByID(code->ID);
  ASSERT_TRUE(first) << ErrorText(first.error());
  EXPECT_TRUE(*first);
  auto after_first = repo_->GetAuthorizationCodeByHash("hash-consume");
  ASSERT_TRUE(after_first) << ErrorText(after_first.error());
  ASSERT_TRUE(after_first->ConsumedAt.has_value());

  // Spending again is no error but gives false, and the stored time stays at the first use. A
  // caller has to issue tokens on true alone.
  auto second = repo_->ConsumeAuthorizationCodeByID(code->ID);
  ASSERT_TRUE(second) << ErrorText(second.error());
  EXPECT_FALSE(*second);
  auto after_second = repo_->GetAuthorizationCodeByHash("hash-consume");
  ASSERT_TRUE(after_second) << ErrorText(after_second.error());
  EXPECT_EQ(after_second->ConsumedAt, after_first->ConsumedAt);

  // An unknown id gives the same false as a spent code, so the two cannot be told apart from this
  // result.
  auto unknown = repo_->ConsumeAuthorizationCodeByID(NewUUID());
  ASSERT_TRUE(unknown) << ErrorText(unknown.error());
  EXPECT_FALSE(*unknown);
}

TEST_F(OAuthRepositoryTest, ConcurrentConsumersSpendACodeExactlyOnce) {
  UUID user = newUser("race@example.com");
  models::OAuthClient client = newClient("race-client");
  auto code = repo_->CreateAuthorizationCode(codeRow(user, client.ID, "hash-race"));
  ASSERT_TRUE(code) << ErrorText(code.error());

  constexpr int kThreads = 8;
  // The threads touch nothing but these atomic counters and leave the assertions to the main
  // thread. Failures are counted apart, because a call that failed would otherwise look like one
  // that merely lost the race.
  std::atomic<int> winners{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // All eight calls name the same code through one shared repository. Reading the row first
      // and marking it afterwards would let several of them see it unspent, so the check and the
      // mark have to be one atomic step in the database.
      auto consumed = repo_->ConsumeAuthorizationCodeByID(code->ID);
      if (!consumed) {
        ++failures;
      } else if (*consumed) {
        ++winners;
      }
    });
  }
  // Joining comes before the counters are read, and before the locals that the lambdas hold by
  // reference go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(OAuthRepositoryTest, CreateFailuresAreWrapped) {
  UUID user = newUser("wrap@example.com");
  models::OAuthClient client = newClient("wrap-client");
  // Makes the next inserts fail for a known reason: 42P01 is PostgreSQL's code for an undefined
  // table. The user and client are created beforehand, so their own creation is not what fails.
  db_.Exec("DROP TABLE authorization_codes CASCADE; DROP TABLE refresh_tokens CASCADE");

  auto code = repo_->CreateAuthorizationCode(codeRow(user, client.ID, "hash"));
  ASSERT_FALSE(code);
  EXPECT_TRUE(ErrorText(code.error()).starts_with("create authorization code: ")) << ErrorText(code.error());
  EXPECT_EQ(db::SQLState(code.error()), "42P01");

  models::RefreshTokenRow row;
  row.TokenHash = "hash";
  row.UserID = user;
  row.ClientID = client.ID;
  row.Scopes = "[]";
  auto token = repo_->CreateRefreshToken(row);
  ASSERT_FALSE(token);
  EXPECT_TRUE(ErrorText(token.error()).starts_with("create refresh token: ")) << ErrorText(token.error());
  // As with codes, the prefix names the failed operation while the SQLSTATE beneath it stays
  // readable.
  EXPECT_EQ(db::SQLState(token.error()), "42P01");
}

// ---- Refresh tokens -------------------------------------------------------------

TEST_F(OAuthRepositoryTest, RefreshTokensRoundTripAndAreDeletedOnce) {
  UUID user = newUser("refresh@example.com");
  models::OAuthClient client = newClient("refresh-client");
  // An expired token is stored and read like any other; expiry is the caller's check.
  models::RefreshTokenRow created = newRefreshToken(user, client.ID, "hash-expired", at(2020, 1, 1, 42));
  EXPECT_NE(created.ID, NilUUID());
  EXPECT_EQ(created.TokenHash, "hash-expired");
  // The 42 microseconds have to survive, so the expiry is stored at full precision and not cut to
  // whole seconds.
  EXPECT_EQ(created.ExpiresAt, at(2020, 1, 1, 42));
  EXPECT_EQ(created.CreatedAt, at(2024, 5, 1, 250000));

  auto got = repo_->GetRefreshTokenByHash("hash-expired");
  ASSERT_TRUE(got) << ErrorText(got.error());
  EXPECT_EQ(got->ID, created.ID);
  EXPECT_EQ(got->UserID, user);
  EXPECT_EQ(got->ClientID, client.ID);
  EXPECT_EQ(got->ExpiresAt, created.ExpiresAt);
  EXPECT_EQ(got->CreatedAt, created.CreatedAt);
  EXPECT_EQ(scalar("SELECT scopes::jsonb = '[\"openid\"]'::jsonb FROM refresh_tokens"), "t");

  // Reports whether this call removed the row: true the first time, false once it is gone. With
  // two callers holding the same token, the result tells which of them took it.
  auto first = repo_->DeleteRefreshTokenByID(created.ID);
  ASSERT_TRUE(first) << ErrorText(first.error());
  EXPECT_TRUE(*first);
  auto second = repo_->DeleteRefreshTokenByID(created.ID);
  ASSERT_TRUE(second) << ErrorText(second.error());
  EXPECT_FALSE(*second);
  auto gone = repo_->GetRefreshTokenByHash("hash-expired");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), repositories::ErrNotFound);
}

TEST_F(OAuthRepositoryTest, DeleteRefreshTokensByUserIDRemovesAllClientsOfThatUserOnly) {
  UUID user = newUser("many@example.com");
  UUID other = newUser("other@example.com");
  models::OAuthClient a = newClient("client-a");
  models::OAuthClient b = newClient("client-b");
  // Two tokens of one user at different clients, and one of another user at a client they share.
  // Filtering by client instead of user would give a different remainder than "o-a".
  newRefreshToken(user, a.ID, "u-a");
  newRefreshToken(user, b.ID, "u-b");
  newRefreshToken(other, a.ID, "o-a");

  EXPECT_EQ(repo_->DeleteRefreshTokensByUserID(user), nullptr);
  EXPECT_EQ(scalar("SELECT string_agg(token_hash, ',') FROM refresh_tokens"), "o-a");
  // Deleting when the user has no tokens left is a success, so the call can be repeated without
  // harm.
  EXPECT_EQ(repo_->DeleteRefreshTokensByUserID(user), nullptr);
}

// ---- Consents ---------------------------------------------------------------------

TEST_F(OAuthRepositoryTest, RecordUserConsentRefreshesTheStandingConsentInPlace) {
  UUID user = newUser("consent@example.com");
  models::OAuthClient client = newClient("consent-client");

  ASSERT_EQ(repo_->RecordUserConsent(user, client.ID, std::vector<std::string>{"openid", "profile"}), nullptr);
  auto first = repo_->GetUserConsentsByClientID(user, client.ID);
  ASSERT_TRUE(first) << ErrorText(first.error());
  // Three things have to hold before an entry can be read: the call succeeded, a list is present,
  // and it has the expected size. That is why the entry is reached through two dereferences.
  ASSERT_TRUE(first->has_value());
  ASSERT_EQ((*first)->size(), 1u);
  const models::UserConsent before = (**first)[0];
  EXPECT_EQ(before.UserID, user);
  EXPECT_EQ(before.ClientID, client.ID);
  EXPECT_EQ(before.ClientIdentifier, "consent-client");
  EXPECT_EQ(before.ClientName, "Client consent-client");
  EXPECT_EQ(before.Scopes, (models::ScopeList{{"openid", "profile"}}));
  // Recording a consent counts as its first use, so the last use starts out equal to the approval
  // time and is not absent.
  EXPECT_EQ(before.LastUsedAt, before.AuthorizedAt);
  EXPECT_FALSE(before.RevokedAt.has_value());

  ASSERT_EQ(repo_->RecordUserConsent(user, client.ID, std::vector<std::string>{"email"}), nullptr);
  auto listed = repo_->GetUserConsents(user);
  ASSERT_TRUE(listed) << ErrorText(listed.error());
  ASSERT_TRUE(listed->has_value());
  ASSERT_EQ((*listed)->size(), 1u);
  const models::UserConsent after = (**listed)[0];
  EXPECT_EQ(after.ID, before.ID);
  // A new approval adds to what the consent covered.
  EXPECT_EQ(after.Scopes, (models::ScopeList{{"openid", "profile", "email"}}));
  // The time of the first approval is kept; a renewed approval moves only the last use forward.
  EXPECT_EQ(after.AuthorizedAt, before.AuthorizedAt);
  ASSERT_TRUE(after.LastUsedAt.has_value());
  EXPECT_GT(*after.LastUsedAt, *before.LastUsedAt);
  EXPECT_EQ(scalar("SELECT count(*) FROM user_consents"), "1");

  // Approvals of fewer scopes, of none, or without a list take nothing away.
  struct Case {
    std::string name;
    models::ScopeList scopes;
    std::string want;
  };
  // The cases build on one another and depend on their order: each one adds to the same row, so
  // "address" from the third case is still expected in the fourth. Scopes already known keep their
  // place and new ones are appended, so "profile" and "address" together add just "address".
  const Case cases[] = {
      {"no list", std::nullopt, R"(["openid","profile","email"])"},
      {"empty list", std::vector<std::string>{}, R"(["openid","profile","email"])"},
      {"some known, one new", std::vector<std::string>{"profile", "address"},
       R"(["openid","profile","email","address"])"},
      {"a text that needs escaping", std::vector<std::string>{"a\"b"},
       R"(["openid","profile","email","address","a\"b"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(repo_->RecordUserConsent(user, client.ID, c.scopes), nullptr);
    // Compares the stored text exactly, spacing and escapes included, and not just the JSON
    // content.
    EXPECT_EQ(scalar("SELECT scopes FROM user_consents"), c.want);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM user_consents"), "1");
}

TEST_F(OAuthRepositoryTest, ConsentScopesRoundTrip) {
  UUID user = newUser("scopes@example.com");
  struct Case {
    std::string name;
    models::ScopeList scopes;
  };
  const Case cases[] = {
      {"absent list is stored as JSON null and read back absent", std::nullopt},
      {"empty list stays empty", std::vector<std::string>{}},
      {"order is kept", std::vector<std::string>{"profile", "openid", "profile"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the case's index, giving scopes-0 to scopes-2.
    // Each case needs its own client, since a second approval for the same pair would be merged
    // into the first. The query at the end counts on scopes-0 being the absent list.
    models::OAuthClient client = newClient("scopes-" + std::to_string(&c - cases));
    ASSERT_EQ(repo_->RecordUserConsent(user, client.ID, c.scopes), nullptr);
    auto got = repo_->GetUserConsentsByClientID(user, client.ID);
    ASSERT_TRUE(got) << ErrorText(got.error());
    ASSERT_TRUE(got->has_value());
    ASSERT_EQ((*got)->size(), 1u);
    // A first approval is stored as given: the list with "profile" twice comes back with both
    // entries.
    EXPECT_EQ((**got)[0].Scopes, c.scopes);
  }
  // Tells JSON null from SQL NULL: for an SQL NULL the comparison would itself be NULL and not
  // "t".
  EXPECT_EQ(scalar("SELECT uc.scopes::jsonb = 'null'::jsonb FROM user_consents uc JOIN oauth_clients oc "
                   "ON uc.client_id = oc.id WHERE oc.client_id = 'scopes-0'"),
            "t");
}

TEST_F(OAuthRepositoryTest, ConsentListingsFailOnScopesThatAreNotAListOfTexts) {
  UUID user = newUser("badscopes@example.com");
  models::OAuthClient client = newClient("bad-scopes");
  ASSERT_EQ(repo_->RecordUserConsent(user, client.ID, std::vector<std::string>{"openid"}), nullptr);
  // All four are valid JSON of the wrong shape: an object, a bare text, an array of numbers and a
  // bool. The fault therefore comes to light when the scopes are decoded, not when they are
  // stored.
  for (const std::string stored : {R"({"scope":"openid"})", R"("openid")", R"([1,2])", R"(true)"}) {
    SCOPED_TRACE(stored);
    db_.Exec("UPDATE user_consents SET scopes = '" + stored + "'");
    auto all = repo_->GetUserConsents(user);
    // One undecodable row fails the listing as a whole; it is not skipped or shown with empty
    // scopes, which would hide a standing consent from its user.
    ASSERT_FALSE(all);
    EXPECT_TRUE(ErrorText(all.error()).starts_with("decode consent scopes: ")) << ErrorText(all.error());
    auto one = repo_->GetUserConsentsByClientID(user, client.ID);
    ASSERT_FALSE(one);
    EXPECT_TRUE(ErrorText(one.error()).starts_with("decode consent scopes: ")) << ErrorText(one.error());
  }
}

TEST_F(OAuthRepositoryTest, ConsentListingsOrderNewestFirstAndAreAbsentWhenEmpty) {
  UUID user = newUser("list@example.com");
  UUID stranger = newUser("stranger@example.com");
  models::OAuthClient older = newClient("older");
  models::OAuthClient newer = newClient("newer");

  auto none = repo_->GetUserConsents(user);
  ASSERT_TRUE(none) << ErrorText(none.error());
  // Having no consents gives an absent list inside a successful result, not an empty vector, so
  // callers must test for presence before using it.
  EXPECT_FALSE(none->has_value());
  auto none_by_client = repo_->GetUserConsentsByClientID(user, older.ID);
  ASSERT_TRUE(none_by_client) << ErrorText(none_by_client.error());
  EXPECT_FALSE(none_by_client->has_value());

  // The order of these calls matters: newer is recorded after older and must be listed first. The
  // stranger's consent to the same client must not turn up in the user's list.
  ASSERT_EQ(repo_->RecordUserConsent(user, older.ID, std::vector<std::string>{"a"}), nullptr);
  ASSERT_EQ(repo_->RecordUserConsent(user, newer.ID, std::vector<std::string>{"b"}), nullptr);
  ASSERT_EQ(repo_->RecordUserConsent(stranger, older.ID, std::vector<std::string>{"c"}), nullptr);

  auto listed = repo_->GetUserConsents(user);
  ASSERT_TRUE(listed) << ErrorText(listed.error());
  ASSERT_TRUE(listed->has_value());
  ASSERT_EQ((*listed)->size(), 2u);
  EXPECT_EQ((**listed)[0].ClientIdentifier, "newer");
  EXPECT_EQ((**listed)[1].ClientIdentifier, "older");

  auto narrowed = repo_->GetUserConsentsByClientID(user, older.ID);
  ASSERT_TRUE(narrowed) << ErrorText(narrowed.error());
  ASSERT_TRUE(narrowed->has_value());
  ASSERT_EQ((*narrowed)->size(), 1u);
  EXPECT_EQ((**narrowed)[0].Scopes, (models::ScopeList{{"a"}}));

  // Consents of an inactive client are still listed.
  db_.Exec("UPDATE oauth_clients SET is_active = false WHERE id = " + quoted(older.ID));
  auto with_inactive = repo_->GetUserConsents(user);
  ASSERT_TRUE(with_inactive) << ErrorText(with_inactive.error());
  ASSERT_TRUE(with_inactive->has_value());
  EXPECT_EQ((*with_inactive)->size(), 2u);
}

TEST_F(OAuthRepositoryTest, UpdateConsentLastUsedTouchesOnlyTheStandingConsent) {
  UUID user = newUser("touch@example.com");
  models::OAuthClient client = newClient("touch-client");
  models::OAuthClient other = newClient("touch-other");
  ASSERT_EQ(repo_->RecordUserConsent(user, client.ID, std::vector<std::string>{"openid"}), nullptr);
  ASSERT_EQ(repo_->RecordUserConsent(user, other.ID, std::vector<std::string>{"openid"}), nullptr);
  // The value is kept as the database prints it and compared as text afterwards, so even a change
  // of one microsecond to the other client's consent would show.
  const std::string other_before =
      scalar("SELECT last_used_at FROM user_consents WHERE client_id = " + quoted(other.ID));
  const std::string before = scalar("SELECT last_used_at FROM user_consents WHERE client_id = " + quoted(client.ID));

  ASSERT_EQ(repo_->UpdateConsentLastUsed(user, client.ID), nullptr);
  // The earlier value is spliced back in as a timestamp, and the database itself decides whether
  // the new one is strictly later.
  EXPECT_EQ(scalar("SELECT last_used_at > '" + before + "' FROM user_consents WHERE client_id = " + quoted(client.ID)),
            "t");
  EXPECT_EQ(scalar("SELECT last_used_at FROM user_consents WHERE client_id = " + quoted(other.ID)), other_before);
  // No consent for the pair: nothing to touch, no failure.
  EXPECT_EQ(repo_->UpdateConsentLastUsed(NewUUID(), client.ID), nullptr);
}

// Many uses in one statement: each standing consent takes its use's time
// unless it holds a later one; revoked consents and unknown pairs stay as
// they are.
TEST_F(OAuthRepositoryTest, UpdateConsentsLastUsedKeepsTheLatestUseOfStandingConsents) {
  UUID user = newUser("touch-many@example.com");
  models::OAuthClient fresh = newClient("touch-fresh");
  models::OAuthClient later = newClient("touch-later");
  models::OAuthClient revoked = newClient("touch-revoked");
  for (const auto* c : {&fresh, &later, &revoked}) {
    ASSERT_EQ(repo_->RecordUserConsent(user, c->ID, std::vector<std::string>{"openid"}), nullptr);
  }
  // Puts this consent's last use after the use that is about to be reported for it, so a plain
  // overwrite would move it backwards.
  db_.Exec("UPDATE user_consents SET last_used_at = '2030-01-01T00:00:00Z' WHERE client_id = " + quoted(later.ID));
  // Recorded and then revoked, so the row still exists and its pair matches one of the uses; only
  // its revocation protects it.
  ASSERT_EQ(repo_->RevokeConsent(user, revoked.ID, std::nullopt), nullptr);
  const std::string revoked_before =
      scalar("SELECT last_used_at FROM user_consents WHERE client_id = " + quoted(revoked.ID));

  // The last use names an unknown user with the first client, one day later than that client's
  // real use. Matching on the client alone would leave 2 June in the fresh row instead of the
  // expected 1 June.
  const ConsentUse uses[] = {{user, fresh.ID, at(2029, 6, 1, 250000)},
                             {user, later.ID, at(2029, 6, 1)},
                             {user, revoked.ID, at(2029, 6, 1)},
                             {NewUUID(), fresh.ID, at(2029, 6, 2)}};
  ASSERT_EQ(repo_->UpdateConsentsLastUsed(uses), nullptr);
  // Converting to UTC makes the text independent of the session's time zone, and the US pattern
  // prints all six digits of the fraction.
  auto last_used = [&](const models::OAuthClient& c) {
    return scalar(
        "SELECT to_char(last_used_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') FROM user_consents "
        "WHERE client_id = " +
        quoted(c.ID));
  };
  EXPECT_EQ(last_used(fresh), "2029-06-01 09:30:00.250000");
  EXPECT_EQ(last_used(later), "2030-01-01 00:00:00.000000");
  EXPECT_EQ(scalar("SELECT last_used_at FROM user_consents WHERE client_id = " + quoted(revoked.ID)), revoked_before);
  // An empty batch is accepted as a success, so a caller does not have to check for one first.
  EXPECT_EQ(repo_->UpdateConsentsLastUsed({}), nullptr);
}

TEST_F(OAuthRepositoryTest, ExpiredConsentIsHiddenButStillTheStandingRow) {
  UUID user = newUser("expired@example.com");
  models::OAuthClient client = newClient("expired-client");
  ASSERT_EQ(repo_->RecordUserConsent(user, client.ID, std::vector<std::string>{"openid"}), nullptr);
  // Sets the expiry in the table, one hour back. The row is neither revoked nor deleted, which is
  // what distinguishes this state from the revoked one.
  db_.Exec("UPDATE user_consents SET expires_at = now() - interval '1 hour'");
  const std::string id = scalar("SELECT id FROM user_consents");
  const std::string last_used = scalar("SELECT last_used_at FROM user_consents");

  // Both listings are fetched before the loop body starts, and both must leave the expired consent
  // out.
  for (const auto& listed : {repo_->GetUserConsents(user), repo_->GetUserConsentsByClientID(user, client.ID)}) {
    ASSERT_TRUE(listed) << ErrorText(listed.error());
    EXPECT_FALSE(listed->has_value());
  }
  // An expired consent is not touched, and the call still reports success, just as it does when
  // there is no consent for the pair.
  ASSERT_EQ(repo_->UpdateConsentLastUsed(user, client.ID), nullptr);
  EXPECT_EQ(scalar("SELECT last_used_at FROM user_consents"), last_used);

  // Approving again reuses the expired row under its old id, but the scopes are replaced and not
  // merged: "openid" is gone and "profile" stands alone, whereas an unexpired consent would have
  // kept both.
  ASSERT_EQ(repo_->RecordUserConsent(user, client.ID, std::vector<std::string>{"profile"}), nullptr);
  EXPECT_EQ(scalar("SELECT count(*) FROM user_consents"), "1");
  EXPECT_EQ(scalar("SELECT id FROM user_consents"), id);
  EXPECT_EQ(scalar("SELECT scopes::jsonb = '[\"profile\"]'::jsonb FROM user_consents"), "t");
  auto still_hidden = repo_->GetUserConsents(user);
  ASSERT_TRUE(still_hidden) << ErrorText(still_hidden.error());
  // The new approval does not lift the expiry set above, so the consent stays hidden although its
  // scopes were just written.
  EXPECT_FALSE(still_hidden->has_value());
}

TEST_F(OAuthRepositoryTest, RevokeConsentEndsTheConsentAndThePairsRefreshTokens) {
  UUID user = newUser("revoke@example.com");
  UUID other_user = newUser("bystander@example.com");
  models::OAuthClient client = newClient("revoked-client");
  models::OAuthClient other_client = newClient("kept-client");
  ASSERT_EQ(repo_->RecordUserConsent(user, client.ID, std::vector<std::string>{"openid"}), nullptr);
  ASSERT_EQ(repo_->RecordUserConsent(user, other_client.ID, std::vector<std::string>{"openid"}), nullptr);
  // Remembered because the pair will have two rows later on, and the revoked one has to be picked
  // out by id.
  const std::string old_id = scalar("SELECT id FROM user_consents WHERE client_id = " + quoted(client.ID));
  // Two tokens for the revoked pair, one sharing just its user and one sharing just its client.
  // Both halves of the pair have to match for a token to be deleted.
  newRefreshToken(user, client.ID, "pair-1");
  newRefreshToken(user, client.ID, "pair-2");
  newRefreshToken(user, other_client.ID, "other-client");
  newRefreshToken(other_user, client.ID, "other-user");

  // The last argument records who revoked the consent, here the user in person; it may also be
  // absent, as other cases show.
  ASSERT_EQ(repo_->RevokeConsent(user, client.ID, user), nullptr);

  auto listed = repo_->GetUserConsents(user);
  ASSERT_TRUE(listed) << ErrorText(listed.error());
  ASSERT_TRUE(listed->has_value());
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((**listed)[0].ClientIdentifier, "kept-client");
  EXPECT_EQ(scalar("SELECT string_agg(token_hash, ',' ORDER BY token_hash) FROM refresh_tokens"),
            "other-client,other-user");
  EXPECT_EQ(scalar("SELECT revoked_by = " + quoted(user) +
                   " AND revoked_at IS NOT NULL FROM user_consents WHERE id = '" + old_id + "'"),
            "t");

  // The next approval starts a fresh consent; the revoked row stays as it was.
  ASSERT_EQ(repo_->RecordUserConsent(user, client.ID, std::vector<std::string>{"profile"}), nullptr);
  auto renewed = repo_->GetUserConsentsByClientID(user, client.ID);
  ASSERT_TRUE(renewed) << ErrorText(renewed.error());
  ASSERT_TRUE(renewed->has_value());
  ASSERT_EQ((*renewed)->size(), 1u);
  // A revoked row is not brought back to life, unlike an expired one. The count of two below is
  // the revoked row plus the new one, so the history of the pair is kept.
  EXPECT_NE(ToString((**renewed)[0].ID), old_id);
  EXPECT_EQ(scalar("SELECT count(*) FROM user_consents WHERE client_id = " + quoted(client.ID)), "2");
}

TEST_F(OAuthRepositoryTest, RevokeConsentWithoutStandingConsentStillDeletesThePairsTokens) {
  UUID user = newUser("noconsent@example.com");
  models::OAuthClient client = newClient("noconsent-client");
  newRefreshToken(user, client.ID, "orphan");
  // The deletion of tokens does not hinge on finding a consent to revoke, and finding none is not
  // an error. No consent row is made up for the occasion either.
  ASSERT_EQ(repo_->RevokeConsent(user, client.ID, std::nullopt), nullptr);
  EXPECT_EQ(scalar("SELECT count(*) FROM refresh_tokens"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM user_consents"), "0");
}

TEST_F(OAuthRepositoryTest, RevokeConsentRollsBackWhenTheTokenDeletionFails) {
  UUID user = newUser("rollback@example.com");
  models::OAuthClient client = newClient("rollback-client");
  ASSERT_EQ(repo_->RecordUserConsent(user, client.ID, std::vector<std::string>{"openid"}), nullptr);
  // The trigger below fires once per deleted row, so without this token the deletion would touch
  // nothing and succeed.
  newRefreshToken(user, client.ID, "survivor");
  // Makes each deletion of a refresh token raise an error, which stands in for a database failure
  // in the middle of the revocation.
  db_.Exec(
      "CREATE FUNCTION refuse_delete() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refresh tokens are locked'; END $$; "
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON refresh_tokens FOR EACH ROW EXECUTE FUNCTION refuse_delete()");

  Error err = repo_->RevokeConsent(user, client.ID, user);
  ASSERT_NE(err, nullptr);
  // P0001 is the code PostgreSQL gives to an exception raised by PL/pgSQL, so the failure is the
  // trigger's and not some other one.
  EXPECT_EQ(db::SQLState(err), "P0001");
  // The revocation and the deletion share one transaction: when the second fails the first is
  // undone. Otherwise the consent would look revoked while its token could still be used.
  EXPECT_EQ(scalar("SELECT revoked_at IS NULL FROM user_consents"), "t");
  EXPECT_EQ(scalar("SELECT count(*) FROM refresh_tokens"), "1");
  auto listed = repo_->GetUserConsents(user);
  ASSERT_TRUE(listed) << ErrorText(listed.error());
  ASSERT_TRUE(listed->has_value());
  EXPECT_EQ((*listed)->size(), 1u);
}

}  // namespace
}  // namespace latchkey::repositories
