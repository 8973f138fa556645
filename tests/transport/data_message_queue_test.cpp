/*
 * Checks TnxDataMessageQueue, a queue that several sources share, where each pop returns the first
 * message in queue order of the one source asked for. Messages go in at the back or the front with
 * Push, which copies the data, or PushTakeOwnership, which takes the caller's block. A zero
 * sequence ID makes the queue number the message itself. When a multi-reply message (a run of
 * parts, each behind a 12-byte header) comes up for popping, it is split in place into its parts,
 * or it becomes one message marked nxeLostConnection if its parts don't add up. Fixed cases pin
 * each rule, random operations run the queue and a std::deque model side by side, and four threads
 * share one queue.
 */
#include "transport/data_message_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "platform/rtl/endian.h"

namespace revurov {
namespace {

// Sources are compared by address only.
const int kA = 0, kB = 0, kC = 0;
// The three ints all hold 0 but are distinct objects, so their addresses give three different
// sources.
constexpr TnxMessageSource A = &kA, B = &kB, C = &kC;

// Copies exactly dmDataLen bytes; a message without a block reads as the empty string, so no data
// and zero-length data compare equal here.
std::string MessageQueueDataOf(const TnxDataMessage& aMsg) {
  if (!aMsg.dmData) return {};
  return {reinterpret_cast<const char*>(aMsg.dmData.get()), static_cast<size_t>(aMsg.dmDataLen)};
}

// The session defaults to 9 and the fifth Push argument, which later reaches dmErrorCode, to 0;
// the length goes through as the string's size.
void PushText(TnxDataMessageQueue& aQueue, TnxMessageSource aSource, TnxMsgID aMsg, const std::string& aData,
              bool aFront = false, uint32_t aSequenceID = 0, TnxSessionID aSession = 9) {
  aQueue.Push(aSource, aMsg, aSession, 0, 0, aData.data(), static_cast<intptr_t>(aData.size()), aFront, aSequenceID);
}

// One part of a multi-reply: id may carry nxMultiReplyCantSkipBit, error lands in the popped
// part's dmErrorCode.
struct Part {
  uint32_t id;
  uint32_t error;
  std::string data;
};

// Builds a well-formed multi-reply body. Each part gets a 12-byte head of three 32-bit words: id,
// the part's whole length including the head, and error, followed by the data.
std::string MultiReply(const std::vector<Part>& aParts) {
  std::string out;
  for (const Part& p : aParts) {
    char head[12];
    platform::StoreU32(head, p.id);
    // The length counts the head too, so a part with 20 data bytes is written as 32 and an empty
    // part as 12.
    platform::StoreU32(head + 4, static_cast<uint32_t>(12 + p.data.size()));
    platform::StoreU32(head + 8, p.error);
    out.append(head, 12);
    out += p.data;
  }
  return out;
}

// The third push brings its own ID 7, and the generated ones carry on from 3, so explicit IDs
// don't use up the counter.
TEST(DataMessageQueue, GeneratesSequenceIDsOnlyForPushesWithout) {
  TnxDataMessageQueue queue;
  PushText(queue, A, 1, "");
  PushText(queue, A, 2, "");
  PushText(queue, A, 3, "", false, 7);
  PushText(queue, A, 4, "");
  bool cantSkip;
  for (uint32_t expected : {1u, 2u, 7u, 3u}) EXPECT_EQ(queue.Pop(cantSkip, A)->dmSequenceID, expected);
}

TEST(DataMessageQueue, PopsTheFirstMessageOfItsSourceOnly) {
  TnxDataMessageQueue queue;
  PushText(queue, A, 1, "a1");
  PushText(queue, B, 2, "b1");
  PushText(queue, A, 3, "a2");
  // Starts as true so the check below shows that Pop writes false for a plain message.
  bool cantSkip = true;
  EXPECT_EQ(MessageQueueDataOf(*queue.Pop(cantSkip, A)), "a1");
  EXPECT_FALSE(cantSkip);
  EXPECT_EQ(MessageQueueDataOf(*queue.Pop(cantSkip, A)), "a2");
  EXPECT_EQ(queue.Pop(cantSkip, A), nullptr);
  // C never pushed anything; an unknown source gets nullptr, not an error.
  EXPECT_EQ(queue.Pop(cantSkip, C), nullptr);
  EXPECT_EQ(MessageQueueDataOf(*queue.Pop(cantSkip, B)), "b1");
  EXPECT_EQ(queue.Pop(cantSkip, B), nullptr);
}

// The front push jumps ahead of "first" even though it came later.
TEST(DataMessageQueue, APushAtTheFrontIsPoppedFirst) {
  TnxDataMessageQueue queue;
  PushText(queue, A, 1, "first");
  PushText(queue, A, 2, "front", true);
  PushText(queue, A, 3, "last");
  bool cantSkip;
  for (const char* expected : {"front", "first", "last"})
    EXPECT_EQ(MessageQueueDataOf(*queue.Pop(cantSkip, A)), expected);
  // The tail followed a front push into an empty queue.
  PushText(queue, A, 4, "x", true);
  // Goes to the back, behind "x", even though "x" was pushed to the front of an empty queue.
  PushText(queue, A, 5, "y");
  EXPECT_EQ(MessageQueueDataOf(*queue.Pop(cantSkip, A)), "x");
  EXPECT_EQ(MessageQueueDataOf(*queue.Pop(cantSkip, A)), "y");
}

// The multi-reply sits between A's "before" and "after" and is replaced by its parts at that spot;
// B's message is untouched.
TEST(DataMessageQueue, SplitsAMultiReplyWhereItStood) {
  TnxDataMessageQueue queue;
  PushText(queue, A, 0x100, "before");
  // The first part has the can't-skip bit and error 5 with 20 bytes, and the second is empty.
  const std::string multi = MultiReply({{0x301 | nxMultiReplyCantSkipBit, 5, std::string(20, 'p')}, {0x302, 0, ""}});
  // The multi-reply's session 44 and sequence 17 are handed on to every part.
  queue.Push(A, nxMultiReplyMsgID, 44, 0, 0, multi.data(), static_cast<intptr_t>(multi.size()), false, 17);
  PushText(queue, B, 0x200, "other");
  PushText(queue, A, 0x101, "after");

  bool cantSkip;
  EXPECT_EQ(queue.Pop(cantSkip, A)->dmMsg, 0x100u);
  PnxDataMessage first = queue.Pop(cantSkip, A);
  EXPECT_EQ(first->dmMsg, 0x301u);
  // The can't-skip bit is taken off the message ID (0x301 above) and reported through cantSkip
  // instead.
  EXPECT_TRUE(cantSkip);
  EXPECT_EQ(MessageQueueDataOf(*first), std::string(20, 'p'));
  EXPECT_EQ(first->dmErrorCode, 5u);
  PnxDataMessage second = queue.Pop(cantSkip, A);
  EXPECT_EQ(second->dmMsg, 0x302u);
  EXPECT_FALSE(cantSkip);
  // A part with no data bytes gives no block, not an empty one.
  EXPECT_EQ(second->dmData, nullptr);
  EXPECT_EQ(second->dmDataLen, 0);
  for (const PnxDataMessage* part : {&first, &second}) {
    EXPECT_EQ((*part)->dmSessionID, 44u);
    EXPECT_EQ((*part)->dmSequenceID, 17u);
    EXPECT_EQ((*part)->dmSource, A);
  }
  // After both parts, A's next message is the one pushed after the multi-reply.
  EXPECT_EQ(queue.Pop(cantSkip, A)->dmMsg, 0x101u);
  EXPECT_EQ(queue.Pop(cantSkip, B)->dmMsg, 0x200u);
}

// After the first part is popped, a new back push must land behind the two remaining parts, which
// shows the queue's back moved to the last part.
TEST(DataMessageQueue, AMultiReplyAtTheBackLeavesTheTailOnItsLastPart) {
  TnxDataMessageQueue queue;
  const std::string multi = MultiReply({{0x301, 0, "a"}, {0x302, 0, "b"}, {0x303, 0, "c"}});
  queue.Push(A, nxMultiReplyMsgID, 1, 0, 0, multi.data(), static_cast<intptr_t>(multi.size()), false, 0);
  bool cantSkip;
  EXPECT_EQ(queue.Pop(cantSkip, A)->dmMsg, 0x301u);
  PushText(queue, A, 0x400, "new");
  for (TnxMsgID expected : {0x302u, 0x303u, 0x400u}) EXPECT_EQ(queue.Pop(cantSkip, A)->dmMsg, expected);
  EXPECT_EQ(queue.Pop(cantSkip, A), nullptr);
}

struct MalformedRow {
  const char* name;
  std::string data;
};

// Each row must pop as one message with the multi-reply ID, nxeLostConnection, no data and the
// container's session and sequence, with A's and B's later messages still in order.
TEST(DataMessageQueue, AMalformedMultiReplyPopsAsOneBrokenMessage) {
  const std::string good = MultiReply({{0x301, 0, "abc"}});
  std::string lengthBelow12 = good;
  // 11 is below the 12-byte head, so the part can't even hold itself.
  platform::StoreU32(lengthBelow12.data() + 4, 11);
  std::string lengthZero = good;
  platform::StoreU32(lengthZero.data() + 4, 0);
  std::string pastTheData = good;
  // The one part holds 3 data bytes, so its true length is 15, and 16 reaches one byte past the
  // end.
  platform::StoreU32(pastTheData.data() + 4, 16);
  std::string hugeLength = good;
  platform::StoreU32(hugeLength.data() + 4, 0xFFFFFFFF);
  // An empty body counts as broken, as does a valid part followed by 5 stray bytes (too few for a
  // head) or by a head claiming 15 bytes with nothing behind it.
  const MalformedRow rows[] = {
      {"no parts", ""},
      {"part length below 12", lengthBelow12},
      {"part length 0", lengthZero},
      {"part past its data", pastTheData},
      {"part length $FFFFFFFF", hugeLength},
      {"a whole part, then a cut part header", good + std::string(5, '\0')},
      {"a whole part, then a part past the data", good + good.substr(0, 12)},
  };
  for (const MalformedRow& row : rows) {
    SCOPED_TRACE(row.name);
    TnxDataMessageQueue queue;
    // B's message is queued first so the broken message has to be found past another source.
    PushText(queue, B, 0x200, "b");
    queue.Push(A, nxMultiReplyMsgID, 44, 0, 0, row.data.data(), static_cast<intptr_t>(row.data.size()), false, 17);
    PushText(queue, A, 0x101, "after");
    // Starts as true to show that a broken multi-reply reports cantSkip as false.
    bool cantSkip = true;
    PnxDataMessage broken = queue.Pop(cantSkip, A);
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->dmSource, A);
    EXPECT_EQ(broken->dmMsg, nxMultiReplyMsgID);
    EXPECT_EQ(broken->dmErrorCode, nxeLostConnection);
    EXPECT_EQ(broken->dmData, nullptr);
    EXPECT_EQ(broken->dmDataLen, 0);
    EXPECT_EQ(broken->dmSessionID, 44u);
    EXPECT_EQ(broken->dmSequenceID, 17u);
    EXPECT_FALSE(cantSkip);
    EXPECT_EQ(queue.Pop(cantSkip, A)->dmMsg, 0x101u);
    EXPECT_EQ(queue.Pop(cantSkip, B)->dmMsg, 0x200u);
  }
}

// The multi-reply and the plain 0x303 share sequence 5 with A, 0x304 has another sequence, and
// 0x305 has sequence 5 but source B.
TEST(DataMessageQueue, SwapsTheSourceOfEveryMessageOfTheSequence) {
  TnxDataMessageQueue queue;
  const std::string multi = MultiReply({{0x301, 0, "a"}, {0x302, 0, "b"}});
  queue.Push(A, nxMultiReplyMsgID, 1, 0, 0, multi.data(), static_cast<intptr_t>(multi.size()), false, 5);
  PushText(queue, A, 0x303, "c", false, 5);
  PushText(queue, A, 0x304, "d", false, 6);
  PushText(queue, B, 0x305, "e", false, 5);

  queue.SwapSourceForSequence(99, A, C);  // no message has it
  bool cantSkip;
  EXPECT_EQ(queue.Pop(cantSkip, C), nullptr);

  // Moves every A message with sequence 5 to C, including the unsplit multi-reply, whose parts
  // then pop under C; A's sequence-6 message and B's message stay.
  queue.SwapSourceForSequence(5, A, C);
  for (TnxMsgID expected : {0x301u, 0x302u, 0x303u}) EXPECT_EQ(queue.Pop(cantSkip, C)->dmMsg, expected);
  EXPECT_EQ(queue.Pop(cantSkip, C), nullptr);
  EXPECT_EQ(queue.Pop(cantSkip, A)->dmMsg, 0x304u);
  EXPECT_EQ(queue.Pop(cantSkip, B)->dmMsg, 0x305u);
}

// The block comes from nxGetMem, so the queue can release it with the matching allocator.
TEST(DataMessageQueue, PushTakeOwnershipTakesTheCallersBlock) {
  TnxDataMessageQueue queue;
  void* block = nxGetMem(8);
  std::memcpy(block, "12345678", 8);
  void* const original = block;
  queue.PushTakeOwnership(A, 1, 2, 0, 0, block, 8, false, 0);
  // The caller's pointer is set to null once the queue owns the block.
  EXPECT_EQ(block, nullptr);
  bool cantSkip;
  PnxDataMessage msg = queue.Pop(cantSkip, A);
  EXPECT_EQ(msg->dmData.get(), original);
  EXPECT_EQ(MessageQueueDataOf(*msg), "12345678");
}

// Every push here ends up as a message with no data and length 0, whatever pointer or length it
// was given.
TEST(DataMessageQueue, StoresNoDataWhereNoneIsGiven) {
  TnxDataMessageQueue queue;
  void* none = nullptr;
  // A null block with a positive length stores nothing.
  queue.PushTakeOwnership(A, 1, 0, 0, 0, none, 10, false, 0);
  void* block = nxGetMem(4);
  // A negative length makes the queue refuse the block, so it stays with the caller and is freed
  // at the end.
  queue.PushTakeOwnership(A, 2, 0, 0, 0, block, -4, false, 0);
  EXPECT_NE(block, nullptr);  // not taken: still the caller's
  // Copying pushes drop data for a negative length, a null pointer or a zero length.
  queue.Push(A, 3, 0, 0, 0, "abc", -3, false, 0);
  queue.Push(A, 4, 0, 0, 0, nullptr, 3, false, 0);
  queue.Push(A, 5, 0, 0, 0, "abc", 0, false, 0);
  bool cantSkip;
  for (TnxMsgID id = 1; id <= 5; ++id) {
    SCOPED_TRACE(id);
    PnxDataMessage msg = queue.Pop(cantSkip, A);
    EXPECT_EQ(msg->dmMsg, id);
    EXPECT_EQ(msg->dmData, nullptr);
    EXPECT_EQ(msg->dmDataLen, 0);
  }
  nxFreeMem(block);
}

TEST(DataMessageQueue, FreesWhatItStillHoldsWhenDestroyed) {
  // The leak checker of the sanitizer build sees anything left behind; a
  // long queue must not recurse through its nodes.
  auto queue = std::make_unique<TnxDataMessageQueue>();
  // 200000 messages alternate between A and B; every thousandth carries 4 data bytes and the rest
  // carry none.
  for (int i = 0; i < 200000; ++i) PushText(*queue, i % 2 ? A : B, 1, i % 1000 ? "" : "data");
  const std::string multi = MultiReply({{0x301, 0, "a"}});
  // An unsplit multi-reply also has to be freed on destruction.
  queue->Push(A, nxMultiReplyMsgID, 1, 0, 0, multi.data(), static_cast<intptr_t>(multi.size()), false, 0);
  queue.reset();
}

// ---- against a simple model ----

struct ModelMessage {
  TnxMessageSource source;
  TnxMsgID msg;
  TnxSessionID session;
  uint32_t error;
  std::string data;
  uint32_t sequence;
  bool cantSkip;
};

// The reference behaviour: a plain deque searched from the front, with its own sequence counter
// that advances only on pushes with sequence 0, the same rule as the queue.
class Model {
public:
  void Push(ModelMessage aMsg, bool aFront) {
    if (aMsg.sequence == 0) aMsg.sequence = ++sequence_;
    if (aFront)
      messages_.push_front(std::move(aMsg));
    else
      messages_.push_back(std::move(aMsg));
  }

  // Finds the first message of aSource. If that message is a multi-reply, it is split in place or
  // marked broken before being returned.
  std::optional<ModelMessage> Pop(TnxMessageSource aSource) {
    auto it = messages_.begin();
    while (it != messages_.end() && it->source != aSource) ++it;
    if (it == messages_.end()) return std::nullopt;
    if (it->msg == nxMultiReplyMsgID) {
      std::vector<ModelMessage> parts;
      const std::string& d = it->data;
      size_t at = 0;
      // An empty body is broken from the start, so a multi-reply with no parts never yields zero
      // messages.
      bool whole = !d.empty();
      while (whole && at < d.size()) {
        if (d.size() - at < 12) {
          whole = false;
          break;
        }
        const uint32_t id = platform::LoadU32(d.data() + at);
        const uint32_t len = platform::LoadU32(d.data() + at + 4);
        // Only at < d.size() holds here, so the subtraction can't wrap. With a 15-byte body, a
        // length of 16 fails this check.
        if (len < 12 || len > d.size() - at) {
          whole = false;
          break;
        }
        // Bit 31 of the id is the can't-skip flag: it is masked off the message ID and kept as
        // cantSkip. Each part takes its source, session and sequence from the container.
        parts.push_back({it->source, id & 0x7FFFFFFF, it->session, platform::LoadU32(d.data() + at + 8),
                         d.substr(at + 12, len - 12), it->sequence, (id >> 31) != 0});
        at += len;
      }
      // A broken multi-reply keeps its ID, session and sequence, but gets nxeLostConnection, loses
      // its data and clears cantSkip.
      if (!whole) {
        it->error = nxeLostConnection;
        it->data.clear();
        it->cantSkip = false;
      } else {
        it = messages_.erase(it);
        // The parts are inserted where the container stood, and the returned iterator points at
        // the first part, which is the one popped.
        it = messages_.insert(it, parts.begin(), parts.end());
      }
    }
    ModelMessage out = *it;
    messages_.erase(it);
    return out;
  }

  // Matches on sequence and source only, so unsplit multi-replies move whole and their later parts
  // follow.
  void Swap(uint32_t aSequence, TnxMessageSource aFrom, TnxMessageSource aTo) {
    for (ModelMessage& m : messages_)
      if (m.sequence == aSequence && m.source == aFrom) m.source = aTo;
  }

private:
  std::deque<ModelMessage> messages_;
  uint32_t sequence_ = 0;
};

// Builds 0 to 3 parts with IDs 0x300 to 0x307, a can't-skip bit half the time, errors 0 to 2 and 0
// to 5 data bytes, then damages the body in three out of five cases.
std::string RandomMultiReply(std::mt19937& aRng) {
  std::vector<Part> parts;
  // A count of 0 gives an empty body, which the model treats as broken.
  const int count = static_cast<int>(aRng() % 4);
  for (int i = 0; i < count; ++i)
    parts.push_back({static_cast<uint32_t>(0x300 + aRng() % 8) | (aRng() % 2 ? nxMultiReplyCantSkipBit : 0),
                     static_cast<uint32_t>(aRng() % 3), std::string(aRng() % 6, static_cast<char>('a' + i))});
  std::string data = MultiReply(parts);
  switch (aRng() % 5) {
    case 0:  // cut anywhere
      // Cuts to a length strictly below the size, so a non-empty body always loses at least its
      // last byte.
      data.resize(data.empty() ? 0 : aRng() % data.size());
      break;
    case 1:  // a part length rewritten
      // Rewrites only the first part's length, to 0..39, which may be valid, too short or too
      // long.
      if (data.size() >= 12) platform::StoreU32(data.data() + 4, static_cast<uint32_t>(aRng() % 40));
      break;
    case 2:  // stray bytes behind
      data.append(aRng() % 14, '\x7F');
      break;
    default:
      break;
  }
  return data;
}

// For each of 40 seeds, 1500 random steps push, swap and pop on the queue and the model together;
// every pop must agree field by field.
TEST(DataMessageQueue, BehavesLikeAListOfMessages) {
  const TnxMessageSource sources[] = {A, B, C};
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    TnxDataMessageQueue queue;
    Model model;
    auto source = [&] { return sources[rng() % 3]; };
    for (int step = 0; step < 1500; ++step) {
      // Two thirds of pushes get a generated ID, and the rest pick 1 to 4, so sequences collide
      // across sources and swaps find matches.
      const uint32_t sequence = rng() % 3 ? 0 : 1 + rng() % 4;
      // About one push in four goes to the front.
      const bool front = rng() % 4 == 0;
      switch (rng() % 6) {
        case 0: {
          const TnxMessageSource s = source();
          const TnxMsgID id = 0x100 + rng() % 8;
          const std::string data(rng() % 9, static_cast<char>('A' + step % 26));
          // Now and then a negative length: no data is kept.
          const intptr_t len = rng() % 10 == 0 ? -1 : static_cast<intptr_t>(data.size());
          // The step number serves as the session and step % 7 as the error code, so the model can
          // tell each message apart.
          queue.Push(s, id, step, 0, step % 7, data.data(), len, front, sequence);
          // The model keeps data only for a positive length, which matches both the
          // negative-length case and the empty string.
          model.Push({s, id, static_cast<TnxSessionID>(step), static_cast<uint32_t>(step % 7),
                      len > 0 ? data : std::string(), sequence, false},
                     front);
          break;
        }
        case 1: {
          const TnxMessageSource s = source();
          // At least one byte, so the block is always taken and the caller's pointer is always
          // nulled.
          const std::string data(1 + rng() % 9, 'o');
          void* block = nxGetMem(data.size());
          std::memcpy(block, data.data(), data.size());
          queue.PushTakeOwnership(s, 0x200, step, 0, 0, block, static_cast<intptr_t>(data.size()), front, sequence);
          EXPECT_EQ(block, nullptr);
          model.Push({s, 0x200, static_cast<TnxSessionID>(step), 0, data, sequence, false}, front);
          break;
        }
        case 2: {
          const TnxMessageSource s = source();
          const std::string data = RandomMultiReply(rng);
          // Multi-replies go in with error 0; a broken one gets nxeLostConnection only when it is
          // popped.
          queue.Push(s, nxMultiReplyMsgID, step, 0, 0, data.data(), static_cast<intptr_t>(data.size()), front, sequence);
          model.Push({s, nxMultiReplyMsgID, static_cast<TnxSessionID>(step), 0, data, sequence, false}, front);
          break;
        }
        case 3: {
          // Sequences 5 and 6 are never pushed explicitly, so those swaps hit only generated IDs.
          const uint32_t seq = 1 + rng() % 6;
          const TnxMessageSource from = source(), to = source();
          queue.SwapSourceForSequence(seq, from, to);
          model.Swap(seq, from, to);
          break;
        }
        default: {
          const TnxMessageSource s = source();
          bool cantSkip;
          // Cases 4 and 5 both pop, so a third of the steps remove a message.
          PnxDataMessage got = queue.Pop(cantSkip, s);
          const std::optional<ModelMessage> want = model.Pop(s);
          ASSERT_EQ(got != nullptr, want.has_value()) << "step " << step;
          if (!got) break;
          EXPECT_EQ(got->dmSource, want->source);
          EXPECT_EQ(got->dmMsg, want->msg);
          EXPECT_EQ(got->dmSessionID, want->session);
          EXPECT_EQ(got->dmErrorCode, want->error);
          EXPECT_EQ(got->dmSequenceID, want->sequence);
          EXPECT_EQ(MessageQueueDataOf(*got), want->data);
          EXPECT_EQ(got->dmDataLen, static_cast<intptr_t>(want->data.size()));
          // No data and zero-length data are both expected to mean a null block.
          EXPECT_EQ(got->dmData != nullptr, !want->data.empty());
          EXPECT_EQ(cantSkip, want->cantSkip);
          break;
        }
      }
    }
  }
}

// Two objects of one session may request from two threads: each pushes and
// pops its own source's messages through the one queue, multi-replies
// included, and every generated sequence ID is handed out once.
TEST(DataMessageQueue, ThreadsWithSourcesOfTheirOwnShareOneQueue) {
  // Each thread uses the address of its own array element as its source, so the threads never pop
  // each other's messages.
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  TnxDataMessageQueue queue;
  int sources[kThreads] = {};
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const TnxMessageSource me = &sources[t];
      bool cantSkip = false;
      for (int round = 0; round < kRounds; ++round) {
        const std::string text = std::to_string(t) + ":" + std::to_string(round);
        // Each round pushes a plain message, a two-part multi-reply and a front message, and only
        // the last three share nothing with another round.
        PushText(queue, me, 1, text);
        const std::string multi = MultiReply({{2, 0, text + "a"}, {3, 0, text + "b"}});
        PushText(queue, me, nxMultiReplyMsgID, multi);
        // Pushed to the front, so it is popped first, ahead of the two pushed before it.
        PushText(queue, me, 4, text, true);
        // Swapping a source onto itself changes nothing, but it makes the threads take the queue's
        // lock while others push and pop.
        queue.SwapSourceForSequence(0, me, me);
        // Expected order: the front push, then the plain message, then the multi-reply split into
        // its two parts.
        const std::pair<TnxMsgID, std::string> expected[] = {{4, text}, {1, text}, {2, text + "a"}, {3, text + "b"}};
        for (const auto& [msg, data] : expected) {
          PnxDataMessage got = queue.Pop(cantSkip, me);
          if (!got || got->dmMsg != msg || MessageQueueDataOf(*got) != data) {
            ++wrong;
            return;
          }
          // Part 3 shares part 2's sequence ID, so only three IDs per round are recorded: the
          // plain, the multi-reply and the front push.
          if (msg != 3) ids[t].push_back(got->dmSequenceID);
        }
      }
      // After the last round the thread's source must have nothing left.
      if (queue.Pop(cantSkip, me)) ++wrong;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  std::vector<uint32_t> all;
  for (const auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // The IDs are sorted, so any duplicate sits next to its twin.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a sequence ID was handed out twice";
  // A thread that stopped early on a wrong message records fewer IDs, so this count fails too: 4 ×
  // 5000 × 3 = 60000.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads) * kRounds * 3);
}

}  // namespace
}  // namespace revurov
