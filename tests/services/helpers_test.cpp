/*
 * Checks the text-level helpers behind the OAuth services: opaque tokens, digests, PKCE proofs,
 * scope and redirect lists, and client secrets. Most tests run a table of cases and name the row
 * with SCOPED_TRACE, so a failure points to its case. Lists travel as ScopeList, where an absent
 * list (nullopt) differs from an empty one, and several cases depend on that difference. The
 * secret tests chain the helpers: what HashClientSecret or BcryptHash returns is given to
 * verifyClientSecret or BcryptVerify.
 */
#include "services/helpers.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace latchkey::services {
namespace {

using models::ScopeList;
using Strings = std::vector<std::string>;

TEST(OpaqueToken, LengthAndAlphabet) {
  struct Case {
    std::size_t bytes;
    std::size_t want_len;
  };
  // The lengths are those of Base64 without padding, 8 bits per byte over 6 bits per character,
  // rounded up: 32 bytes are 256 bits and take 43 characters, 1 byte takes 2, and 0 bytes give an
  // empty text.
  const Case cases[] = {{24, 32}, {32, 43}, {1, 2}, {2, 3}, {3, 4}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      auto t = newOpaqueToken(c.bytes);
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->size(), c.want_len);
      // The URL-safe alphabet, without '+', '/' or '=', lets a token stand in a query string
      // without escaping.
      EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << *t;
      seen.insert(*t);
    }
    // Short tokens may repeat by chance: one byte has 256 values, and zero bytes give the same
    // empty text each time. From 24 bytes on, a repeat among 20 draws would mean broken
    // randomness.
    if (c.bytes >= 24) {
      EXPECT_EQ(seen.size(), 20u) << "tokens repeat";
    }
  }
}

TEST(Sha256Hex, KnownDigests) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // No trimming: a trailing blank changes the digest.
      {"abc ", "5488613c42b0d34d60f7aa9e94be317a3ee102a2bbd91ccc73cc79fbc2269955"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sha256Hex(c.input), c.want);
  }
  // The explicit length 3 keeps the NUL and the 'b' in the string; built from the bare literal it
  // would end after 'a'. The next check shows that the bytes after the NUL enter the digest.
  EXPECT_EQ(sha256Hex(std::string("a\0b", 3)), sha256Hex(std::string("a\0b", 3)));
  EXPECT_NE(sha256Hex(std::string("a\0b", 3)), sha256Hex("a"));
}

TEST(PkceVerifyS256, ProofsAndRefusals) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  struct Case {
    std::string name;
    std::string verifier;
    std::string challenge;
    bool want;
  };
  // The challenge is compared as text, not as decoded bytes. Its 43 characters carry 258 bits for
  // a digest of 256, so the last two bits are spare: 'M' (001100) and 'N' (001101) differ only
  // there, and a lenient decoder would take both for the same digest. Padding is refused for the
  // same reason, and a challenge equal to the verifier fails because the plain method is not
  // accepted.
  const Case cases[] = {
      {"example pair", verifier, challenge, true},
      {"one character changed", verifier, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cN", false},
      {"trailing padding", verifier, challenge + "=", false},
      {"plain method", verifier, verifier, false},
      {"verifier altered", verifier + "x", challenge, false},
      {"empty challenge", verifier, "", false},
      // An empty verifier is hashed like any other text.
      {"empty verifier", "", "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pkceVerifyS256(c.verifier, c.challenge), c.want);
  }
}

TEST(ParseScopes, SplitsTrimsAndDeduplicates) {
  struct Case {
    std::string name;
    std::string input;
    ScopeList want;
  };
  // Text without any scope gives nullopt, not an empty list. In the overlong cases a careless
  // decoder would read C0 A0 as U+0020 and E0 80 89 as U+0009, so these bytes must stay part of
  // the scope. The literal is split before "b" because a hex escape would otherwise swallow that
  // letter as a further digit.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"blanks only", "   ", std::nullopt},
      {"unicode blanks only", "\u00a0\u3000\t", std::nullopt},
      {"order of first occurrence", "b a b", Strings{"b", "a"}},
      {"tab separates", "a\tb", Strings{"a", "b"}},
      {"trim, duplicates, tab", "  profile:read  profile:read\tprofile:edit  ",
       Strings{"profile:read", "profile:edit"}},
      {"line breaks and em space", "a\r\nb\u2003c", Strings{"a", "b", "c"}},
      {"case kept", "Profile:read profile:read", Strings{"Profile:read", "profile:read"}},
      {"non-breaking space separates", "a\u00a0b", Strings{"a", "b"}},
      {"non-space multibyte kept whole", "\u00e9t\u00e9 x", Strings{"\u00e9t\u00e9", "x"}},
      // Overlong encodings of a blank and of a tab are no white space.
      {"overlong blank is no separator",
       "a\xC0\xA0"
       "b",
       Strings{"a\xC0\xA0"
               "b"}},
      {"overlong tab is not trimmed", "\xE0\x80\x89x", Strings{"\xE0\x80\x89x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseScopes(c.input), c.want);
  }
}

TEST(ScopesAllowed, AgainstClientJSON) {
  struct Case {
    std::string name;
    std::string client;
    ScopeList requested;
    bool want;
  };
  // An empty or absent request passes whatever the client's text is, even when it is not JSON. Any
  // other request needs a readable list, and one member that is not a string spoils the whole
  // list: "profile:read" is refused although it stands beside the 1.
  const Case cases[] = {
      {"empty request, null client", "null", Strings{}, true},
      {"absent request, garbage client", "not json", std::nullopt, true},
      {"request, null client", "null", Strings{"profile:read"}, false},
      {"request, empty text", "", Strings{"profile:read"}, false},
      {"request, not json", "{", Strings{"profile:read"}, false},
      {"request, empty list", "[]", Strings{"profile:read"}, false},
      {"allowed subset", R"(["profile:read","profile:edit"])", Strings{"profile:edit"}, true},
      {"allowed all, any order", R"(["profile:read","profile:edit"])", Strings{"profile:edit", "profile:read"}, true},
      {"one not allowed", R"(["profile:read"])", Strings{"profile:read", "profile:edit"}, false},
      {"case differs", R"(["profile:read"])", Strings{"Profile:read"}, false},
      {"non-string member", R"(["profile:read",1])", Strings{"profile:read"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScopesAllowed(c.client, c.requested), c.want);
  }
}

TEST(ScopesContain, RequiredAgainstToken) {
  struct Case {
    std::string name;
    ScopeList token;
    ScopeList required;
    bool want;
  };
  // The order of the arguments matters: a token with only "a" does not meet a requirement of "a"
  // and "b", though the reverse would pass.
  const Case cases[] = {
      {"nothing required, absent token", std::nullopt, Strings{}, true},
      {"absent required", Strings{"a"}, std::nullopt, true},
      {"required, absent token", std::nullopt, Strings{"profile:read"}, false},
      {"present", Strings{"profile:edit", "profile:read"}, Strings{"profile:read"}, true},
      {"capital P", Strings{"Profile:read"}, Strings{"profile:read"}, false},
      {"one of two missing", Strings{"a"}, Strings{"a", "b"}, false},
      {"duplicates", Strings{"a", "a"}, Strings{"a", "a"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScopesContain(c.token, c.required), c.want);
  }
}

TEST(RedirectURIMatches, ExactTextOnly) {
  const std::string registered = R"(["https://app.test/cb","http://localhost:3000/x?y=1"])";
  struct Case {
    std::string name;
    std::string list;
    std::string uri;
    bool want;
  };
  // No URI is normalized before the comparison: port 443 is the default for https and host names
  // ignore case, yet both variants are refused. The last case has equal texts, but the stored one
  // is no JSON list and so registers nothing.
  const Case cases[] = {
      {"registered", registered, "https://app.test/cb", true},
      {"second registered", registered, "http://localhost:3000/x?y=1", true},
      {"trailing slash", registered, "https://app.test/cb/", false},
      {"host in capitals", registered, "https://APP.TEST/cb", false},
      {"query appended", registered, "https://app.test/cb?a=b", false},
      {"default port", registered, "https://app.test:443/cb", false},
      {"empty text", "", "https://app.test/cb", false},
      {"json null", "null", "https://app.test/cb", false},
      {"empty list", "[]", "https://app.test/cb", false},
      {"not json", "https://app.test/cb", "https://app.test/cb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redirectURIMatches(c.list, c.uri), c.want);
  }
}

TEST(VerifyClientSecret, StoredForms) {
  auto hash = HashClientSecret("s3cret-value");
  ASSERT_TRUE(hash.has_value());
  struct Case {
    std::string name;
    std::string stored;
    std::string provided;
    bool want;
  };
  // An empty stored value marks a public client and accepts any secret, so a true result does not
  // prove that the caller knew one. Presenting the stored hash itself fails, which shows that a
  // stored bcrypt hash is not also compared as plain text.
  const Case cases[] = {
      {"public client, any secret", "", "whatever", true},
      {"public client, empty secret", "", "", true},
      {"hash, right secret", *hash, "s3cret-value", true},
      {"hash, wrong secret", *hash, "s3cret-valuf", false},
      {"hash, empty secret", *hash, "", false},
      {"hash, the hash itself", *hash, *hash, false},
      {"malformed hash", "$2a$10$short", "s3cret-value", false},
      {"plain, same text", "plain-secret", "plain-secret", true},
      {"plain, other case", "plain-secret", "Plain-secret", false},
      {"plain, prefix", "plain-secret", "plain-secre", false},
      {"plain, empty", "plain-secret", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifyClientSecret(c.stored, c.provided), c.want);
  }
}

TEST(HashClientSecret, FormsAndLimits) {
  // An empty secret stays empty instead of being hashed, which verifyClientSecret then reads as a
  // public client.
  auto empty = HashClientSecret("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  auto a = HashClientSecret("secret");
  auto b = HashClientSecret("secret");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // The 60 characters are 7 for the "$2a$10$" prefix, 22 for the salt and 31 for the digest. The
  // 10 is the cost, meaning 2^10 = 1024 rounds.
  EXPECT_EQ(a->size(), 60u);
  EXPECT_TRUE(a->starts_with("$2a$10$")) << *a;
  EXPECT_NE(*a, *b) << "salts must differ";
  EXPECT_TRUE(BcryptVerify("secret", *a));
  EXPECT_TRUE(BcryptVerify("secret", *b));

  // Bcrypt takes at most 72 bytes, so 72 is the last length accepted and 73 is an error instead of
  // a silent cut.
  auto at_limit = HashClientSecret(std::string(72, 'x'));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_TRUE(BcryptVerify(std::string(72, 'x'), *at_limit));

  auto too_long = HashClientSecret(std::string(73, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(ErrorText(too_long.error()).starts_with("hash client secret: ")) << ErrorText(too_long.error());
  // The message gains a prefix, but Is still finds the cause inside the wrapped error, so callers
  // can tell this case from other failures.
  EXPECT_TRUE(Is(too_long.error(), ErrPasswordTooLong));
}

TEST(Bcrypt, RefusesWhatItCannotCompareWhole) {
  auto hash = BcryptHash(std::string(72, 'p'));
  ASSERT_TRUE(hash.has_value());
  // The hashing routine would look at 72 bytes only; a longer text must not
  // pass for the shorter one.
  EXPECT_FALSE(BcryptVerify(std::string(73, 'p'), *hash));

  auto too_long = BcryptHash(std::string(73, 'p'));
  ASSERT_FALSE(too_long.has_value());
  // BcryptHash returns the bare error, so == is enough here, unlike with the wrapped one from
  // HashClientSecret.
  EXPECT_EQ(too_long.error(), ErrPasswordTooLong);

  auto abc = BcryptHash("abc");
  ASSERT_TRUE(abc.has_value());
  // A routine working on C strings would stop at the NUL and take these seven bytes for "abc",
  // which matches the hash. Both verifying and hashing therefore refuse a text with a NUL in it.
  EXPECT_FALSE(BcryptVerify(std::string("abc\0def", 7), *abc));
  EXPECT_FALSE(BcryptHash(std::string("abc\0def", 7)).has_value());

  // The last entry has the full 60 characters but a cost of 99, beyond bcrypt's maximum of 31.
  // Malformed hashes must end in false, not in a crash or a match.
  for (const char* bad :
       {"", "$2", "$2a$10$", "not a hash", "$2a$99$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(BcryptVerify("abc", bad));
  }
}

TEST(DecodeStringList, Forms) {
  struct Case {
    std::string name;
    std::string input;
    ScopeList want;
  };
  // Anything but a JSON array of strings gives nullopt, and a single null member is enough for
  // that, while "[]" gives a list that is present and empty. Order and duplicates are kept, unlike
  // in parseScopes.
  const Case cases[] = {
      {"empty text", "", std::nullopt},
      {"null", "null", std::nullopt},
      {"not json", "[", std::nullopt},
      {"object", "{}", std::nullopt},
      {"mixed members", R"(["a",null])", std::nullopt},
      {"empty list", "[]", Strings{}},
      {"list in order", R"(["b","a","b"])", Strings{"b", "a", "b"}},
      {"escapes", R"(["a\"b","\u00e9"])", Strings{"a\"b", "\u00e9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeStringList(c.input), c.want);
  }
}

TEST(ConstantTimeEquals, Cases) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // A common prefix is not enough: the lengths must agree as well.
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
}

}  // namespace
}  // namespace latchkey::services
