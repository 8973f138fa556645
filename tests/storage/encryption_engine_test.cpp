/*
 * Tests the table encryption engines: the default Blowfish/RC4 engine's 48-byte header area and
 * 16-byte block trailer, password checks and changes, code page conversion, side-specific default
 * keys, the name registry with its priorities, the base engine's wrappers, and use from many
 * threads at once. Every test writes a header through Create and reads the same bytes back through
 * Open, so Create must run first. FixedRandomTest swaps in a counting random source, so draws can
 * be recomputed with Draw and the expected bytes rebuilt with TnxBlowFishRC4 directly. Test
 * classes registered here are unregistered before their test ends, so later tests see only the
 * default entries.
 */
#include "storage/encryption_engine.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lowlevel/cipher/blowfish_rc4.h"
#include "lowlevel/errors/error_codes.h"
#include "storage/startup.h"
#include "support/exception_message.h"
#include "support/test_size.h"

namespace revurov {
namespace {

using testing::Contains;
using testing::MessageOf;

// Block size used by every block test; ReservedSpacePerBlock reports 16 reserved bytes, which this
// file takes from the end of each block.
constexpr uint32_t kBlock = 4096;
// Bytes that are actually enciphered, 4096 - 16 = 4080; the trailer holds the write's 8-byte IV
// and then the 8-byte check value, as the first fixed-random test checks.
constexpr uint32_t kUsable = kBlock - 16;

// Call k of the fixed source gives the bytes 8k+1 .. 8k+8, so every drawn
// value can be told by where it lands.
std::atomic<uint32_t> gDraws{0};
// fetch_add hands each call its own k even when threads draw at once; bytes wrap as uint8_t, so k
// = 2 gives 17..24 and k = 32 starts again at 1.
void FixedRandom(void* aData) {
  const uint32_t k = gDraws.fetch_add(1);
  for (uint32_t i = 0; i < 8; ++i) static_cast<uint8_t*>(aData)[i] = static_cast<uint8_t>(8 * k + i + 1);
}
// Recomputes draw k without touching gDraws, so building an expected value does not shift the
// engine's later draws.
std::array<uint8_t, 8> Draw(uint32_t k) {
  std::array<uint8_t, 8> r{};
  for (uint32_t i = 0; i < 8; ++i) r[i] = static_cast<uint8_t>(8 * k + i + 1);
  return r;
}

// Byte i is (i * 7 + seed) mod 256, e.g. seed 9 gives 9, 16, 23, ...; different seeds give
// different blocks, so a mixed-up block shows as a mismatch.
std::vector<uint8_t> Pattern(uint32_t aLen, uint8_t aSeed) {
  std::vector<uint8_t> r(aLen);
  for (uint32_t i = 0; i < aLen; ++i) r[i] = static_cast<uint8_t>(i * 7 + aSeed);
  return r;
}

// Wraps raw bytes in a std::string so EXPECT_EQ compares them byte for byte, zero bytes included,
// and prints both sides on failure.
std::string EncryptionBytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Reads the code and message of the exception the engine last turned into a return code; the
// message comes back through aMessage.
uint32_t LastCode(std::u16string& aMessage) {
  uint32_t code = 0;
  EnxBaseException::GetLastConvertedException(code, aMessage);
  return code;
}

class EncryptionEngineTest : public ::testing::Test {
protected:
  // Draw indices in the fixed-random tests are counted from zero, so the counter is reset before
  // each test.
  void SetUp() override { gDraws = 0; }

  // A table's header area, made on one side with the given passwords.
  TnxEncryptionEnginePtr Create(const TnxUnicodeStrings& aPasswords, bool aForServer = false) {
    TnxEncryptionEnginePtr engine;
    // true asks for a new table: fresh salt, table key and IV are drawn and written into the
    // fixture's header.
    EXPECT_EQ(0u, TnxBaseEncryptionEngine::CreateEngine(u"nx1xDefault", aPasswords, header.data(), true,
                                                        aForServer, engine));
    return engine;
  }
  // Reads the header that Create wrote and returns the code instead of asserting, so tests can
  // expect failures such as nxeInvalidPassword.
  uint32_t Open(const TnxUnicodeStrings& aPasswords, TnxEncryptionEnginePtr& aEngine, bool aForServer = false) {
    return TnxBaseEncryptionEngine::CreateEngine(u"nx1xDefault", aPasswords, header.data(), false, aForServer,
                                                 aEngine);
  }
  // Codes into a separate buffer of the same size; block number 3 matches Decode's default, so a
  // pair of default calls round-trips.
  std::vector<uint8_t> Code(TnxBaseEncryptionEngine& aEngine, const std::vector<uint8_t>& aPlain,
                            uint32_t aBlockNr = 3) {
    std::vector<uint8_t> out(aPlain.size());
    std::vector<uint8_t> cookie, checksum;
    aEngine.CodeBlockEx(aPlain.data(), out.data(), static_cast<uint32_t>(aPlain.size()), aBlockNr, cookie, checksum);
    return out;
  }
  // The deciphered usable bytes, or the code the engine raised.
  uint32_t Decode(TnxBaseEncryptionEngine& aEngine, std::vector<uint8_t>& aBlock, uint32_t aBlockNr = 3) {
    // The cookie starts non-empty so the check below proves DecodeBlockEx clears it on success.
    std::vector<uint8_t> cookie{1};
    try {
      // Deciphers in place; on success the first kUsable bytes of aBlock hold the plain data.
      aEngine.DecodeBlockEx(aBlock.data(), static_cast<uint32_t>(aBlock.size()), aBlockNr, cookie);
    } catch (const EnxBaseException& e) {
      // Turns an engine exception into its code, so callers can compare it with nxeCorruptFile or
      // nxeInvalidParameter.
      return e.ErrorCode();
    }
    EXPECT_TRUE(cookie.empty());
    return 0;
  }

  // Keeps storage started for the lifetime of each test.
  TnxStorageStartupGuard storage;
  // 48 zeroed bytes, the header space ReservedHeaderSpace reports for the default engine.
  std::array<uint8_t, 48> header{};
};

class FixedRandomTest : public EncryptionEngineTest {
protected:
  void SetUp() override {
    EncryptionEngineTest::SetUp();
    // Keeps the previous source so TearDown can put it back and tests outside this fixture draw
    // from it again.
    previous = nxSetEncryptionRandomSource(&FixedRandom);
  }
  void TearDown() override { nxSetEncryptionRandomSource(previous); }
  TnxRandom64Source previous = nullptr;
};

TEST_F(FixedRandomTest, HeaderAreaHoldsSaltIvAndTableKeyEncipheredUnderSaltAndPassword) {
  TnxEncryptionEnginePtr engine = Create({u"Geheim"});
  ASSERT_TRUE(engine);
  // Draws in order: salt (0, 1), table key (2, 3), IV (4).
  const std::string salt = EncryptionBytes(Draw(0).data(), 8) + EncryptionBytes(Draw(1).data(), 8);
  const std::string tableKey = EncryptionBytes(Draw(2).data(), 8) + EncryptionBytes(Draw(3).data(), 8);
  // Header bytes 0..15: the salt, in the clear.
  EXPECT_EQ(salt, EncryptionBytes(header.data(), 16));
  EXPECT_EQ(EncryptionBytes(Draw(4).data(), 8), EncryptionBytes(header.data() + 16, 8));
  // Bytes 24..39 must not hold the table key in plain form.
  EXPECT_NE(tableKey, EncryptionBytes(header.data() + 24, 16));

  // The key cipher is keyed with the salt followed by the password's bytes and started from the IV
  // at bytes 16..23.
  TnxBlowFishRC4 keyCipher(salt + "Geheim");
  uint8_t key[16], mac[8];
  std::memcpy(key, header.data() + 24, 16);
  keyCipher.ResetIVBlock(header.data() + 16);
  keyCipher.Decode(key, 16);
  // Final yields the check value over the deciphered key; it must match bytes 40..47, which
  // completes the 16 + 8 + 16 + 8 = 48 byte layout.
  keyCipher.Final(mac);
  EXPECT_EQ(tableKey, EncryptionBytes(key, 16));
  EXPECT_EQ(EncryptionBytes(mac, 8), EncryptionBytes(header.data() + 40, 8));

  // A block: the usable bytes enciphered under the table key, then the IV
  // of this write (draw 5) and the check value.
  const std::vector<uint8_t> plain = Pattern(kBlock, 9);
  // Create used draws 0..4, so this write's IV is draw 5.
  const std::vector<uint8_t> coded = Code(*engine, plain);
  // Only the first 4080 bytes are enciphered; the pattern's last 16 bytes play no part in the
  // result.
  std::vector<uint8_t> expected(plain.begin(), plain.begin() + kUsable);
  TnxBlowFishRC4 blockCipher(tableKey);
  blockCipher.ResetIVBlock(Draw(5).data());
  blockCipher.Encode(expected.data(), kUsable);
  uint8_t blockMac[8];
  blockCipher.Final(blockMac);
  EXPECT_EQ(EncryptionBytes(expected.data(), kUsable), EncryptionBytes(coded.data(), kUsable));
  EXPECT_EQ(EncryptionBytes(Draw(5).data(), 8), EncryptionBytes(coded.data() + kUsable, 8));
  EXPECT_EQ(EncryptionBytes(blockMac, 8), EncryptionBytes(coded.data() + kUsable + 8, 8));
}

TEST_F(FixedRandomTest, ChangePasswordReEnciphersTheSameTableKeyUnderANewSalt) {
  TnxEncryptionEnginePtr engine = Create({u"alt"});
  const std::string tableKey = EncryptionBytes(Draw(2).data(), 8) + EncryptionBytes(Draw(3).data(), 8);
  // The table key is not drawn again; only the salt and IV are new, so blocks already written stay
  // readable.
  engine->ChangePassword(header.data(), u"neu");
  // Draws 5, 6: new salt; 7: new IV.
  const std::string salt = EncryptionBytes(Draw(5).data(), 8) + EncryptionBytes(Draw(6).data(), 8);
  EXPECT_EQ(salt, EncryptionBytes(header.data(), 16));
  EXPECT_EQ(EncryptionBytes(Draw(7).data(), 8), EncryptionBytes(header.data() + 16, 8));
  TnxBlowFishRC4 keyCipher(salt + "neu");
  uint8_t key[16];
  std::memcpy(key, header.data() + 24, 16);
  keyCipher.ResetIVBlock(header.data() + 16);
  keyCipher.Decode(key, 16);
  // Under the new salt and password the header still yields draws 2 and 3, the original table key.
  EXPECT_EQ(tableKey, EncryptionBytes(key, 16));
  EXPECT_EQ(u"neu", engine->ExtractPassword());
}

TEST_F(FixedRandomTest, ChangePasswordToEmptyKeysTheHeaderWithTheDefaultKey) {
  TnxEncryptionEnginePtr engine = Create({u"alt"});
  const std::vector<uint8_t> coded = Code(*engine, Pattern(kBlock, 1));
  // An empty password stores the header under the default key, so the table then opens with no
  // password, and the block coded before still deciphers.
  engine->ChangePassword(header.data(), u"");
  EXPECT_EQ(u"", engine->ExtractPassword());
  TnxEncryptionEnginePtr reopened;
  ASSERT_EQ(0u, Open({}, reopened));
  std::vector<uint8_t> block = coded;
  EXPECT_EQ(0u, Decode(*reopened, block));
}

TEST_F(EncryptionEngineTest, TableWithoutPasswordOpensWithoutOneAndAcceptsAnyPassword) {
  // An empty password counts as none: the table must not need one to open.
  for (const TnxUnicodeStrings& created : {TnxUnicodeStrings{}, TnxUnicodeStrings{u""}}) {
    Create(created);
    TnxEncryptionEnginePtr engine;
    ASSERT_EQ(0u, Open({}, engine));
    // With no password on the table, any password list, even an empty one, authenticates.
    EXPECT_EQ(0u, engine->AuthenticatePassword({u"whatever"}));
    EXPECT_EQ(0u, engine->AuthenticatePassword({}));
    EXPECT_EQ(u"", engine->ExtractPassword());
    // Passwords given for such a table do no harm.
    TnxEncryptionEnginePtr withPassword;
    // Passwords given to such a table are ignored rather than refused.
    EXPECT_EQ(0u, Open({u"x"}, withPassword));
  }
}

TEST_F(EncryptionEngineTest, CreatingWithTwoPasswordsGivesNoEngine) {
  TnxEncryptionEnginePtr engine;
  // Only one password may key a new table; the call returns the code, leaves no engine and records
  // the message read below.
  EXPECT_EQ(nxeInvalidParameter, TnxBaseEncryptionEngine::CreateEngine(u"nx1xDefault", {u"a", u"b"}, header.data(),
                                                                       true, false, engine));
  EXPECT_FALSE(engine);
  std::u16string message;
  EXPECT_EQ(nxeInvalidParameter, LastCode(message));
  EXPECT_EQ(u"More than one key specified when creating new table", message);
}

TEST_F(EncryptionEngineTest, SecondPasswordOfAListOpensAndIsTheOneExtracted) {
  Create({u"richtig"});
  TnxEncryptionEnginePtr engine;
  // Each password in the list is tried; the one that matched is kept and ExtractPassword returns
  // it.
  ASSERT_EQ(0u, Open({u"falsch", u"richtig"}, engine));
  EXPECT_EQ(u"richtig", engine->ExtractPassword());
  EXPECT_EQ(0u, engine->AuthenticatePassword({u"x", u"richtig"}));
  EXPECT_EQ(nxeInvalidPassword, engine->AuthenticatePassword({u"falsch"}));
  // Once the table has a password, an empty list no longer authenticates.
  EXPECT_EQ(nxeInvalidPassword, engine->AuthenticatePassword({}));
}

TEST_F(EncryptionEngineTest, WrongOrMissingPasswordGivesInvalidPasswordAndNoEngine) {
  Create({u"richtig"});
  // A missing, wrong or differently cased password is refused, so matching is case-sensitive.
  for (const TnxUnicodeStrings& given : {TnxUnicodeStrings{}, TnxUnicodeStrings{u"falsch"},
                                         TnxUnicodeStrings{u"Richtig"}}) {
    TnxEncryptionEnginePtr engine;
    EXPECT_EQ(nxeInvalidPassword, Open(given, engine));
    EXPECT_FALSE(engine);
  }
}

TEST_F(EncryptionEngineTest, AfterChangePasswordBlocksStillDecipherAndOnlyTheNewPasswordOpens) {
  TnxEncryptionEnginePtr engine = Create({u"alt"});
  std::vector<std::vector<uint8_t>> coded;
  // Block numbers 1..4 are used here and again when decoding, so each block is read back under the
  // number it was written with.
  for (uint8_t seed = 0; seed < 4; ++seed) coded.push_back(Code(*engine, Pattern(kBlock, seed), seed + 1));
  engine->ChangePassword(header.data(), u"neu");

  TnxEncryptionEnginePtr old;
  // The new header no longer opens with the old password, while a fresh engine on the new password
  // reads all four old blocks.
  EXPECT_EQ(nxeInvalidPassword, Open({u"alt"}, old));
  TnxEncryptionEnginePtr reopened;
  ASSERT_EQ(0u, Open({u"neu"}, reopened));
  for (uint8_t seed = 0; seed < 4; ++seed) {
    std::vector<uint8_t> block = coded[seed];
    ASSERT_EQ(0u, Decode(*reopened, block, seed + 1));
    const std::vector<uint8_t> plain = Pattern(kBlock, seed);
    EXPECT_EQ(0, std::memcmp(plain.data(), block.data(), kUsable)) << int(seed);
  }
}

TEST_F(EncryptionEngineTest, WritingABlockTwiceGivesDifferentBytes) {
  TnxEncryptionEnginePtr engine = Create({u"p"});
  const std::vector<uint8_t> plain = Pattern(kBlock, 5);
  // The real random source gives each write its own IV, so the same plain block written twice
  // gives different bytes.
  EXPECT_NE(Code(*engine, plain), Code(*engine, plain));
}

TEST_F(EncryptionEngineTest, CodingInPlaceRoundTrips) {
  TnxEncryptionEnginePtr engine = Create({u"p"});
  const std::vector<uint8_t> plain = Pattern(kBlock, 2);
  std::vector<uint8_t> block = plain;
  std::vector<uint8_t> cookie, checksum;
  // Source and destination are the same buffer; the check below shows the bytes did change before
  // they are decoded back.
  engine->CodeBlockEx(block.data(), block.data(), kBlock, 1, cookie, checksum);
  EXPECT_NE(0, std::memcmp(plain.data(), block.data(), kUsable));
  ASSERT_EQ(0u, Decode(*engine, block, 1));
  EXPECT_EQ(0, std::memcmp(plain.data(), block.data(), kUsable));
}

TEST_F(EncryptionEngineTest, EverySingleBitFlipOfAnEncipheredBlockIsCorruptAndYieldsNoImage) {
  TnxEncryptionEnginePtr engine = Create({u"p"});
  const std::vector<uint8_t> coded = Code(*engine, Pattern(kBlock, 3));
  std::vector<uint8_t> block(kBlock);
  int accepted = 0, leaked = 0;
  // A step of 31 bits reaches every part of the block and every bit position
  // in turn; --long flips them all.
  const uint32_t step = revurov::testing::TestSize(31u, 1u);
  for (uint32_t bit = 0; bit < kBlock * 8; bit += step) {
    std::memcpy(block.data(), coded.data(), kBlock);
    block[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    // Any result other than nxeCorruptFile, success included, counts as accepted.
    if (Decode(*engine, block) != nxeCorruptFile) ++accepted;
    // After a refused decode every byte of the buffer must be zero, trailer included, so no partly
    // deciphered data is left behind.
    for (uint8_t b : block)
      if (b != 0) {
        ++leaked;
        break;
      }
  }
  EXPECT_EQ(0, accepted);
  EXPECT_EQ(0, leaked);
  // DecodeBlockEx called directly throws, and its message names corruption outside the header.
  EXPECT_TRUE(Contains(MessageOf<EnxBaseException>([&] {
                         block = coded;
                         block[0] ^= 1;
                         std::vector<uint8_t> cookie;
                         engine->DecodeBlockEx(block.data(), kBlock, 3, cookie);
                       }),
                       u"Corrupt file - other than header."));
}

TEST_F(EncryptionEngineTest, BlockThatCannotHoldTheTrailerIsRefusedUntouched) {
  TnxEncryptionEnginePtr engine = Create({u"p"});
  // Each of these lengths is refused with nxeInvalidParameter and leaves the input unchanged.
  for (uint32_t len : {0u, 8u, 15u, 20u, 4095u}) {
    std::vector<uint8_t> block = Pattern(len, 1);
    const std::vector<uint8_t> before = block;
    EXPECT_EQ(nxeInvalidParameter, Decode(*engine, block)) << len;
    EXPECT_EQ(before, block) << len;
    // out is filled with 0xEE so that any byte CodeBlock writes before throwing would show.
    std::vector<uint8_t> out(len, 0xEE);
    std::vector<uint8_t> cookie, checksum;
    EXPECT_THROW(engine->CodeBlock(block.data(), out.data(), len, 0), EnxBlowfishRC4EncryptionEngineException);
    EXPECT_EQ(std::vector<uint8_t>(len, 0xEE), out) << len;
  }
  // The trailer alone is a block with nothing to encipher.
  std::vector<uint8_t> bare(16, 0);
  // Exactly 16 bytes leaves zero usable bytes, and it still codes and decodes.
  std::vector<uint8_t> out = Code(*engine, bare);
  EXPECT_EQ(0u, Decode(*engine, out));
}

TEST_F(EncryptionEngineTest, DefaultKeyOfOneSideDoesNotOpenOnTheOther) {
  Create({}, false);
  TnxEncryptionEnginePtr engine;
  // A header written with one side's default key is refused on the other side as a wrong password.
  EXPECT_EQ(nxeInvalidPassword, Open({}, engine, true));
  EXPECT_EQ(0u, Open({}, engine, false));
  Create({}, true);
  EXPECT_EQ(nxeInvalidPassword, Open({}, engine, false));
  EXPECT_EQ(0u, Open({}, engine, true));

  // Without a header area both sides key blocks with their default key.
  TnxEncryptionEnginePtr client, server, client2;
  // Without a header area the given passwords are ignored, even on create, and blocks are keyed
  // with the side's default key.
  ASSERT_EQ(0u, TnxBaseEncryptionEngine::CreateEngine(u"nx1xDefault", {u"ignored"}, nullptr, true, false, client));
  ASSERT_EQ(0u, TnxBaseEncryptionEngine::CreateEngine(u"nx1xDefault", {}, nullptr, false, true, server));
  ASSERT_EQ(0u, TnxBaseEncryptionEngine::CreateEngine(u"nx1xDefault", {}, nullptr, false, false, client2));
  const std::vector<uint8_t> coded = Code(*client, Pattern(kBlock, 4));
  std::vector<uint8_t> block = coded;
  // A server engine cannot read a client-coded block: the check fails and the block counts as
  // corrupt.
  EXPECT_EQ(nxeCorruptFile, Decode(*server, block));
  block = coded;
  EXPECT_EQ(0u, Decode(*client2, block));
  EXPECT_EQ(u"", client->ExtractPassword());
  // Nor can such an engine take a password.
  try {
    // With no header area there is nothing to store a password in, so the change fails with
    // nxeInvalidParameter.
    client->ChangePassword(header.data(), u"neu");
    ADD_FAILURE() << "no exception";
  } catch (const EnxBlowfishRC4EncryptionEngineException& e) {
    EXPECT_EQ(nxeInvalidParameter, e.ErrorCode());
  }
  // The engine is still usable after the refused change.
  block = Code(*client, Pattern(kBlock, 4));
  EXPECT_EQ(0u, Decode(*client2, block));
}

TEST_F(EncryptionEngineTest, PasswordOutsideTheCodePageIsRefusedWhereAKeyIsMade) {
  const std::u16string omega = u"a\u03A9b";  // no omega in code page 1252
  TnxEncryptionEnginePtr engine;
  // Creating a key from a password with a character outside code page 1252 is refused; the message
  // shows the character as "?".
  EXPECT_EQ(nxeInvalidParameter,
            TnxBaseEncryptionEngine::CreateEngine(u"nx1xDefault", {omega}, header.data(), true, false, engine));
  EXPECT_FALSE(engine);
  std::u16string message;
  LastCode(message);
  EXPECT_TRUE(Contains(message, u"\"?\"")) << std::string(message.begin(), message.end());

  engine = Create({u"a?b"});
  const std::array<uint8_t, 48> before = header;
  // A password change is refused too; the message names the code page, and neither the header nor
  // the stored password changes.
  const std::u16string changeMessage = MessageOf<EnxBaseException>([&] { engine->ChangePassword(header.data(), omega); });
  EXPECT_TRUE(Contains(changeMessage, u"1252"));
  EXPECT_EQ(before, header);
  EXPECT_EQ(u"a?b", engine->ExtractPassword());

  // Opening converts the same way, so a table keyed with the "?" form opens.
  TnxEncryptionEnginePtr reopened;
  EXPECT_EQ(0u, Open({omega}, reopened));
  EXPECT_EQ(0u, reopened->AuthenticatePassword({omega}));
}

TEST_F(EncryptionEngineTest, PasswordsWithinTheCodePageKeepTheirCharacters) {
  const std::u16string umlauts = u"Gr\u00FC\u00DFe";
  Create({umlauts});
  TnxEncryptionEnginePtr engine;
  // "Grusse" is tried first and fails; the umlaut form matches and comes back unchanged from
  // ExtractPassword.
  ASSERT_EQ(0u, Open({u"Grusse", umlauts}, engine));
  EXPECT_EQ(umlauts, engine->ExtractPassword());
}

// ---- registries ----

TEST_F(EncryptionEngineTest, RegistriesListTheDefaultEngineOnBothSides) {
  for (bool side : {false, true}) {
    platform::TStringList list;
    // The stale entry must be gone afterwards, so GetRegisteredEngines replaces the list's
    // contents.
    list.Add(u"stale");
    TnxBaseEncryptionEngine::GetRegisteredEngines(list, side);
    ASSERT_EQ(2, list.Count());
    // The first entry is the empty name, the one that reserves no header space.
    EXPECT_EQ(u"", list[0]);
    EXPECT_EQ(u"nx1xDefault", list[1]);
    // Name lookup ignores case, but the whole name must match.
    EXPECT_TRUE(TnxBaseEncryptionEngine::HasEngine(u"NX1XDEFAULT", side));
    EXPECT_FALSE(TnxBaseEncryptionEngine::HasEngine(u"nx1x", side));
    EXPECT_EQ(16u, TnxBaseEncryptionEngine::ReservedSpacePerBlock(u"nx1xDefault", side, nxbs64k));
    EXPECT_EQ(48u, TnxBaseEncryptionEngine::ReservedHeaderSpace(u"nx1xDefault", side));
    EXPECT_EQ(0u, TnxBaseEncryptionEngine::ReservedHeaderSpace(u"", side));
  }
  TnxEncryptionEnginePtr client, server;
  // Lower case still finds the default engine; each side gets its own class.
  ASSERT_EQ(0u, TnxBaseEncryptionEngine::CreateEngine(u"nx1xdefault", {}, nullptr, false, false, client));
  ASSERT_EQ(0u, TnxBaseEncryptionEngine::CreateEngine(u"nx1xDefault", {}, nullptr, false, true, server));
  EXPECT_EQ(u"TnxUserBlowfishRC4EncryptionEngine", client->ClassName());
  EXPECT_EQ(u"TnxServerBlowfishRC4EncryptionEngine", server->ClassName());
}

TEST_F(EncryptionEngineTest, UnknownEngineNameGivesSubEngineNotSupported) {
  TnxEncryptionEnginePtr engine;
  EXPECT_EQ(nxeSubEngineNotSupported,
            TnxBaseEncryptionEngine::CreateEngine(u"AES", {}, header.data(), true, false, engine));
  EXPECT_FALSE(engine);
  std::u16string message;
  LastCode(message);
  EXPECT_EQ(u"Unknown encryption engine: \"AES\"", message);
  // Unary plus turns the captureless lambdas into function pointers, so the braced list has a
  // single element type.
  for (auto call : {+[] { TnxBaseEncryptionEngine::ReservedSpacePerBlock(u"AES", true, nxbs4k); },
                    +[] { TnxBaseEncryptionEngine::ReservedHeaderSpace(u"AES", true); }}) {
    try {
      // The reserved-space queries throw for an unknown name rather than return a code.
      call();
      ADD_FAILURE() << "no exception";
    } catch (const EnxBaseEncryptionEngineException& e) {
      EXPECT_EQ(nxeSubEngineNotSupported, e.ErrorCode());
    }
  }
}

// A plain engine: the base's operations and nothing else.
class PlainEngine final : public TnxBaseEncryptionEngine {
public:
  // Keeps a reference to its class, so the class object must outlive the engine; here both live in
  // the same test.
  explicit PlainEngine(const TnxBaseEncryptionEngineClass& aClass) : peClass(aClass) {}
  const TnxBaseEncryptionEngineClass& ClassType() const noexcept override { return peClass; }
  // Only records the randomizer, so a test can see what CodeBlockEx and DecodeBlockEx pass on.
  void CodeBlock(const void*, void*, uint32_t, uint32_t aRandomizer) override { randomizer = aRandomizer; }
  void DecodeBlock(void*, uint32_t, uint32_t aRandomizer) override { randomizer = aRandomizer; }
  const TnxBaseEncryptionEngineClass& peClass;
  uint32_t randomizer = 0;
};

// A class that can be registered under any name; Create either throws code 12345 or makes a
// PlainEngine, to exercise the registry and the base engine's wrappers.
class PlainEngineClass : public TnxBaseEncryptionEngineClass {
public:
  PlainEngineClass(std::u16string_view aName, bool aFails)
      : TnxBaseEncryptionEngineClass(aName, &TnxBaseEncryptionEngine::ClassInfo()), fails(aFails) {}
  TnxEncryptionEnginePtr Create(std::u16string_view, bool, bool, uint8_t*, const TnxUnicodeStrings&) const override {
    if (fails) throw EnxBaseEncryptionEngineException(12345, u"cannot make one");
    return TnxEncryptionEnginePtr(new PlainEngine(*this));
  }
  bool fails;
};

TEST_F(EncryptionEngineTest, ClassWithTheGreatestPriorityTextIsInForceUntilUnregistered) {
  const PlainEngineClass high(u"PlainHigh", false), negative(u"PlainNegative", false);
  struct Case {
    const PlainEngineClass* cls;
    int32_t priority;
    std::u16string_view inForce;
  };
  // Priorities compare as 8 hex digits: -1 ("FFFFFFFF") beats 5.
  const Case cases[] = {
      {&high, 5, u"PlainHigh"},
      {&negative, -1, u"PlainNegative"},
  };
  for (const Case& c : cases) {
    // Registered on the client side under an upper-case spelling of the default name; the cases
    // run in order, so the second registration competes with the first.
    c.cls->Register(u"NX1XDEFAULT", false, c.priority);
    TnxEncryptionEnginePtr engine;
    ASSERT_EQ(0u, TnxBaseEncryptionEngine::CreateEngine(u"nx1xDefault", {}, nullptr, false, false, engine));
    EXPECT_EQ(c.inForce, engine->ClassName());
    // The other side is untouched.
    ASSERT_EQ(0u, TnxBaseEncryptionEngine::CreateEngine(u"nx1xDefault", {}, nullptr, false, true, engine));
    EXPECT_EQ(u"TnxServerBlowfishRC4EncryptionEngine", engine->ClassName());
  }
  // Registering a class a second time for the same name and side throws.
  EXPECT_THROW(high.Register(u"nx1xDefault", false, 5), EnxBaseEncryptionEngineException);
  negative.Unregister();
  high.Unregister();
  TnxEncryptionEnginePtr engine;
  // With both test classes gone, the default user engine is in force again.
  ASSERT_EQ(0u, TnxBaseEncryptionEngine::CreateEngine(u"nx1xDefault", {}, nullptr, false, false, engine));
  EXPECT_EQ(u"TnxUserBlowfishRC4EncryptionEngine", engine->ClassName());

  // A name of its own is listed in order and goes with its last class.
  high.Register(u"Aardvark", true, 0);
  platform::TStringList list;
  TnxBaseEncryptionEngine::GetRegisteredEngines(list, true);
  ASSERT_EQ(3, list.Count());
  EXPECT_EQ(u"Aardvark", list[1]);
  high.Unregister();
  EXPECT_FALSE(TnxBaseEncryptionEngine::HasEngine(u"Aardvark", true));
}

TEST_F(EncryptionEngineTest, BaseEngineTurnsConstructionFailureIntoItsCodeAndRefusesPasswordChange) {
  const PlainEngineClass failing(u"PlainFailing", true), plain(u"PlainEngine", false);
  failing.Register(u"Failing", false, 0);
  plain.Register(u"Plain", false, 0);
  TnxEncryptionEnginePtr engine;
  // The code of the exception thrown in Create becomes CreateEngine's return code.
  EXPECT_EQ(12345u, TnxBaseEncryptionEngine::CreateEngine(u"Failing", {}, nullptr, true, false, engine));
  EXPECT_FALSE(engine);
  // The base engine does not refuse two passwords; that check is the default engine's.
  ASSERT_EQ(0u, TnxBaseEncryptionEngine::CreateEngine(u"Plain", {u"a", u"b"}, nullptr, true, false, engine));
  EXPECT_EQ(0u, engine->AuthenticatePassword({u"x"}));
  EXPECT_EQ(u"", engine->ExtractPassword());
  EXPECT_TRUE(Contains(
      MessageOf<EnxBaseEncryptionEngineException>([&] { engine->ChangePassword(header.data(), u"x"); }),
      u"ChangePassword not supported by PlainEngine"));
  // The block number becomes the block's offset.
  std::vector<uint8_t> cookie{1}, checksum;
  // PlainEngine ignores the buffers, so null pointers are enough; the randomizer is block number
  // times size, 3 * 4096 = 12288.
  engine->CodeBlockEx(nullptr, nullptr, 4096, 3, cookie, checksum);
  EXPECT_EQ(3u * 4096, static_cast<PlainEngine&>(*engine).randomizer);
  engine->DecodeBlockEx(nullptr, 8192, 5, cookie);
  // 5 * 8192 = 40960; DecodeBlockEx also empties the cookie.
  EXPECT_EQ(5u * 8192, static_cast<PlainEngine&>(*engine).randomizer);
  EXPECT_TRUE(cookie.empty());
  // The registry outlives the test, so both classes are taken out again.
  failing.Unregister();
  plain.Unregister();
}

// ---- threads ----

TEST_F(EncryptionEngineTest, EightThreadsCodeAndDecodeThroughOneEngine) {
  TnxEncryptionEnginePtr engine = Create({u"p"});
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Each thread codes and decodes its own buffer 40 times; block numbers 0..39 are shared across
  // threads, and failures are counted atomically.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::vector<uint8_t> plain = Pattern(kBlock, static_cast<uint8_t>(t));
      std::vector<uint8_t> block(kBlock), cookie, checksum;
      for (int r = 0; r < kRounds; ++r) {
        engine->CodeBlockEx(plain.data(), block.data(), kBlock, static_cast<uint32_t>(r), cookie, checksum);
        try {
          engine->DecodeBlockEx(block.data(), kBlock, static_cast<uint32_t>(r), cookie);
        } catch (const EnxBaseException&) {
          ++failures;
          continue;
        }
        if (std::memcmp(plain.data(), block.data(), kUsable) != 0) ++failures;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  // One keyed cipher per thread at most: the pool only grows when all are in use.
  const int32_t pooled = static_cast<TnxBlowfishRC4EncryptionEngine&>(*engine).PooledCipherCount();
  EXPECT_GE(pooled, 1);
  EXPECT_LE(pooled, kThreads);
}

}  // namespace
}  // namespace revurov
