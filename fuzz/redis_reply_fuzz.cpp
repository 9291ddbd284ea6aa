// The Redis reply reader: bytes as a server (or anything posing as one) sends
// them, fed to hiredis's reader in pieces the way a socket delivers them, and
// the replies as the client hands them on. The first byte picks the piece
// size.
#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

#include "db/redis.h"
#include "db/redis_conn.h"
#include "fuzz_check.h"

namespace {

using latchkey::db::RedisReply;
using Reader = std::unique_ptr<redisReader, decltype(&redisReaderFree)>;
using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

bool Same(const RedisReply& a, const RedisReply& b) {
  if (a.type != b.type || a.str != b.str || a.integer != b.integer || a.elements.size() != b.elements.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!Same(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

void Encode(const RedisReply& r, std::string& out) {
  using Type = RedisReply::Type;
  switch (r.type) {
    case Type::kNil:
      out += "$-1\r\n";
      return;
    case Type::kStatus:
      out += "+" + r.str + "\r\n";
      return;
    case Type::kError:
      out += "-" + r.str + "\r\n";
      return;
    case Type::kInteger:
      out += ":" + std::to_string(r.integer) + "\r\n";
      return;
    case Type::kString:
      out += "$" + std::to_string(r.str.size()) + "\r\n" + r.str + "\r\n";
      return;
    case Type::kArray:
      out += "*" + std::to_string(r.elements.size()) + "\r\n";
      for (const auto& e : r.elements) Encode(e, out);
      return;
  }
}

// Every complete reply in the bytes; stops at the first protocol error.
std::vector<RedisReply> ReadAll(std::string_view bytes, std::size_t piece, bool& failed) {
  Reader reader(redisReaderCreate(), &redisReaderFree);
  FUZZ_CHECK(reader != nullptr);
  std::vector<RedisReply> out;
  failed = false;
  for (std::size_t at = 0; at < bytes.size() && !failed; at += piece) {
    const std::string_view chunk = bytes.substr(at, piece);
    FUZZ_CHECK(redisReaderFeed(reader.get(), chunk.data(), chunk.size()) == REDIS_OK);
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) {
        failed = true;
        break;
      }
      if (raw == nullptr) break;
      Reply reply(static_cast<redisReply*>(raw), &freeReplyObject);
      out.push_back(latchkey::db::internal::ConvertReply(reply.get()));
    }
  }
  return out;
}

// hiredis reserves the pointers of a whole array when its header arrives:
// "*775580741\r\n" asks for 6 GB at once. That is address space that is only
// touched as elements come (the allocation is a fresh mapping, and a count too
// large to map makes the reader fail), but under the sanitizers and libFuzzer's
// allocation limit it counts as memory. Inputs that announce more elements
// than a real reply of ours holds are left out.
constexpr unsigned long long kMaxElements = 1 << 20;

bool AnnouncesHugeArray(std::string_view bytes) {
  for (std::size_t at = bytes.find('*'); at != std::string_view::npos; at = bytes.find('*', at + 1)) {
    unsigned long long count = 0;
    for (std::size_t i = at + 1; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
      count = count * 10 + static_cast<unsigned>(bytes[i] - '0');
      if (count > kMaxElements) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view bytes = latchkey::fuzz::Text(data + 1, size - 1);
  if (AnnouncesHugeArray(bytes)) return 0;
  bool failed = false;
  const std::vector<RedisReply> replies = ReadAll(bytes, piece, failed);

  // How the bytes arrive does not change what they say.
  bool failed_whole = false;
  const std::vector<RedisReply> whole = ReadAll(bytes, bytes.size() + 1, failed_whole);
  FUZZ_CHECK(failed == failed_whole);
  FUZZ_CHECK(whole.size() == replies.size());
  for (std::size_t i = 0; i < whole.size(); ++i) FUZZ_CHECK(Same(whole[i], replies[i]));

  // Each reply, written back as a server would, reads as the same reply.
  for (const auto& r : replies) {
    std::string encoded;
    Encode(r, encoded);
    bool again_failed = false;
    auto again = ReadAll(encoded, encoded.size() + 1, again_failed);
    FUZZ_CHECK(!again_failed && again.size() == 1 && Same(again[0], r));
  }
  return 0;
}
