/*
 * Implements a cipher that chains Blowfish blocks in CBC and masks each enciphered block with an
 * RC4 key stream, plus an alternative mode over whole 256-byte chunks and a process-wide keyed
 * instance. SetKeys keys both the RC4 generator and the Blowfish P and S arrays. An IV then runs
 * Blowfish over itself to make 256 bytes that re-schedule RC4 from its keyed state, and it clears
 * the running checksum. Encode and Decode carry the chaining value and checksum across calls, and
 * Final turns the checksum into an 8-byte MAC. The shared instance is created lazily under a mutex
 * and enciphers random blocks and the class's alternative-mode data.
 */
#include "lowlevel/cipher/blowfish_rc4.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "lowlevel/cipher/blowfish_tables.h"
#include "lowlevel/sync/unit_table.h"
#include "platform/random.h"
#include "platform/rtl/endian.h"
#include "platform/secure_zero.h"

namespace revurov {

using platform::LoadU32;
using platform::StoreU32;

namespace {

// Start-up count: only the first nxBlowfishRC4Startup registers and only the last shutdown tears
// down.
std::atomic<int> gBlowfishRc4Startups{0};
// Read without a lock; replaced or cleared only while gSharedCreate is held.
std::atomic<TnxBlowFishRC4*> gShared{nullptr};
std::mutex gSharedCreate;

// Zero passes; 20 throws since 20 % 8 = 4.
void CheckBlockMultiple(uint32_t aLen) {
  if (aLen % 8 != 0)
    throw EnxBaseCipherException(u"Cipher data length %u is not a multiple of the block length 8",
                                 {aLen});
}

// The alternative mode works on 256-byte chunks: 512 passes, 300 throws.
void CheckAltLength(uint32_t aLen) {
  if (aLen % 256 != 0)
    throw EnxBaseCipherException(u"Alternative mode data length %u is not a multiple of 256", {aLen});
}

// A failed draw raises with the operating system's last error and aContext, so no caller goes on
// with an unfilled buffer.
void FillRandomOrRaise(void* aData, size_t aLen, std::u16string_view aContext) {
  if (!platform::FillRandom(aData, aLen)) nxRaiseLastOSError(aContext, 0);
}

void IdentityState(uint8_t (&aState)[256]) noexcept {
  for (int i = 0; i < 256; ++i) aState[i] = static_cast<uint8_t>(i);
}

// XORs aWords consecutive 32-bit words with the generator's output.
void XorKeyStream(TnxRC4& aGenerator, uint8_t* aData, size_t aWords) noexcept {
  // aWords counts 32-bit words, so 64 covers one 256-byte chunk; each word takes one KeyStream
  // call.
  for (size_t w = 0; w < aWords; ++w, aData += 4)
    StoreU32(aData, LoadU32(aData) ^ aGenerator.KeyStream());
}

}  // namespace

// ---- TnxRC4 ----

TnxRC4::~TnxRC4() {
  platform::SecureZero(rcK, sizeof(rcK));
  platform::SecureZero(rcOrgK, sizeof(rcOrgK));
}

// rcOrgK is set to identity first so that Reset starts the schedule from the unkeyed permutation;
// the keyed result is then saved in rcOrgK, and later Reset calls start from it. An empty key
// leaves both arrays at identity.
void TnxRC4::SetKeys(const void* aKey, uint32_t aKeyLen) {
  IdentityState(rcOrgK);
  rcI = rcJ = 0;
  if (aKeyLen == 0) {
    IdentityState(rcK);
    return;
  }
  uint8_t buffer[256];
  const auto* key = static_cast<const uint8_t*>(aKey);
  // Repeats the key to fill 256 bytes and cuts the last copy: for a 3-byte key i runs 0, 3, …,
  // 255, and the copy at 255 takes min(3, 1) = 1 byte.
  for (uint32_t i = 0; i < 256; i += aKeyLen) std::memcpy(buffer + i, key, std::min(aKeyLen, 256 - i));
  Reset(buffer);
  std::memcpy(rcOrgK, rcK, sizeof(rcK));
  platform::SecureZero(buffer, sizeof(buffer));
}

// Starting from rcOrgK rather than the current rcK means the same 256 bytes always give the same
// stream, however much was drawn before.
void TnxRC4::Reset(const uint8_t (&aInitCode)[256]) {
  std::memcpy(rcK, rcOrgK, sizeof(rcK));
  Schedule(aInitCode, 256);
}

// Mixes aKey into the current permutation with the RC4 key schedule, wrapping the key index every
// aKeyLen bytes; callers here pass 256 (Reset) or 128 (half a chunk). The indices restart so
// output begins fresh.
void TnxRC4::Schedule(const uint8_t* aKey, uint32_t aKeyLen) noexcept {
  uint8_t j = 0;
  for (uint32_t i = 0, k = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + rcK[i] + aKey[k]);
    std::swap(rcK[i], rcK[j]);
    if (++k == aKeyLen) k = 0;
  }
  rcI = rcJ = 0;
}

// ---- class record ----

const TnxBlowFishRC4Class& TnxBlowFishRC4::ClassInfo() noexcept {
  // The record names the class and links to the TnxBaseCipher record as its parent.
  static const TnxBlowFishRC4Class info{u"TnxBlowFishRC4", &TnxBaseCipher::ClassInfo()};
  return info;
}

std::unique_ptr<TnxBaseCipher> TnxBlowFishRC4Class::Create(std::string_view aKey) const {
  return std::make_unique<TnxBlowFishRC4>(aKey);
}

void TnxBlowFishRC4Class::EncodeAltData(void* aData, uint32_t aLen) const {
  // The length is checked before the shared instance is fetched, so a bad length throws without
  // creating it, and a zero length leaves it uncreated too.
  CheckAltLength(aLen);
  if (aLen > 0) nxSharedBlowFishRC4().AltEncode(aData, aLen);
}

void TnxBlowFishRC4Class::DecodeAltData(void* aData, uint32_t aLen) const {
  CheckAltLength(aLen);
  if (aLen > 0) nxSharedBlowFishRC4().AltDecode(aData, aLen);
}

void TnxBlowFishRC4Class::GetRandomBlock(void* aData) const { TnxBlowFishRC4::GetRandom64(aData); }

std::unique_ptr<TnxBaseCipher> TnxBlowFishRC4Class::DeriveKey(const void* aPwd, uint32_t aPwdLen,
                                                              const void* aSalt, uint32_t aSaltLen,
                                                              std::string_view aLabel) const {
  // The 48-byte key is three 16-byte parts in the order salt, label, password, each produced by
  // nxCompressKeyMaterial with this class.
  uint8_t part[16];
  char key[48];
  nxCompressKeyMaterial(aSalt, aSaltLen, *this, part);
  std::memcpy(key, part, 16);
  nxCompressKeyMaterial(aLabel.data(), static_cast<uint32_t>(aLabel.size()), *this, part);
  std::memcpy(key + 16, part, 16);
  nxCompressKeyMaterial(aPwd, aPwdLen, *this, part);
  std::memcpy(key + 32, part, 16);
  platform::SecureZero(part, sizeof(part));
  std::unique_ptr<TnxBaseCipher> result = Create(std::string_view(key, sizeof(key)));
  platform::SecureZero(key, sizeof(key));
  return result;
}

// ---- TnxBlowFishRC4 ----

TnxBlowFishRC4::TnxBlowFishRC4(std::string_view aKey) { TnxBlowFishRC4::SetKeys(aKey); }

TnxBlowFishRC4::~TnxBlowFishRC4() {
  TnxBlowFishRC4* self = this;
  // If this is the shared instance, gShared is cleared so nxSharedBlowFishRC4 stops handing it
  // out; any other value is left in place.
  gShared.compare_exchange_strong(self, nullptr);
  platform::SecureZero(bfKey.data(), bfKey.size());
  platform::SecureZero(&bfKSF, sizeof(bfKSF));
  platform::SecureZero(&bfChk, sizeof(bfChk));
  platform::SecureZero(bfP, sizeof(bfP));
  platform::SecureZero(bfS, sizeof(bfS));
}

void TnxBlowFishRC4::SetKeys(std::string_view aKey) {
  bfRC4.SetKeys(aKey);
  platform::SecureZero(bfKey.data(), bfKey.size());
  // An empty key becomes a single space, so ExpandKey's cycling always has at least one byte to
  // wrap over.
  bfKey.assign(aKey.empty() ? std::string_view(" ") : aKey);
  // P and S go back to the initial tables so a new key is not mixed with the previous one.
  std::memcpy(bfP, nxBlowfishInitialP, sizeof(bfP));
  std::memcpy(bfS, nxBlowfishInitialS, sizeof(bfS));
  ExpandKey();
}

void TnxBlowFishRC4::ExpandKey() noexcept {
  const auto* key = reinterpret_cast<const uint8_t*>(bfKey.data());
  const size_t n = bfKey.size();
  size_t k = 0;
  for (int i = 0; i < 18; ++i) {
    uint32_t word = 0;
    for (int b = 0; b < 4; ++b) {
      // Bytes are packed with the first byte lowest: for key "ab" every P word is XORed with 'a' |
      // 'b'<<8 | 'a'<<16 | 'b'<<24.
      word |= static_cast<uint32_t>(key[k]) << (8 * b);
      if (++k == n) k = 0;
    }
    bfP[i] ^= word;
  }
  // L and R carry across all encryptions, so each stored pair is the encipherment of the previous
  // one, starting from zeros: 9 blocks fill P, then 128 fill each S-box.
  uint32_t L = 0, R = 0;
  for (int i = 0; i < 18; i += 2) {
    EncipherBlock(L, R);
    bfP[i] = L;
    bfP[i + 1] = R;
  }
  for (auto& box : bfS)
    for (int j = 0; j < 256; j += 2) {
      EncipherBlock(L, R);
      box[j] = L;
      box[j + 1] = R;
    }
}

void TnxBlowFishRC4::EncipherBlock(uint32_t& L, uint32_t& R) const noexcept {
  // 16 Feistel rounds: each loop pass does two, with l and r swapping roles instead of being
  // swapped; the exit undoes the last swap and whitens with P[17].
  uint32_t l = L ^ bfP[0], r = R;
#pragma GCC unroll 8
  for (int i = 1; i < 17; i += 2) {
    r ^= F(l) ^ bfP[i];
    l ^= F(r) ^ bfP[i + 1];
  }
  L = r ^ bfP[17];
  R = l;
}

void TnxBlowFishRC4::DecipherBlock(uint32_t& L, uint32_t& R) const noexcept {
  // The same rounds with P taken from 17 down to 0, so this undoes EncipherBlock.
  uint32_t l = L ^ bfP[17], r = R;
#pragma GCC unroll 8
  for (int i = 16; i > 0; i -= 2) {
    r ^= F(l) ^ bfP[i];
    l ^= F(r) ^ bfP[i - 1];
  }
  L = r ^ bfP[0];
  R = l;
}

// Runs N independent blocks round by round so their table lookups need not wait on each other; the
// results equal N EncipherBlock calls.
template <int N>
void TnxBlowFishRC4::EncipherBlocks(uint32_t (&L)[N], uint32_t (&R)[N]) const noexcept {
  uint32_t l[N], r[N];
  for (int n = 0; n < N; ++n) {
    l[n] = L[n] ^ bfP[0];
    r[n] = R[n];
  }
#pragma GCC unroll 8
  for (int i = 1; i < 17; i += 2) {
    for (int n = 0; n < N; ++n) r[n] ^= F(l[n]) ^ bfP[i];
    for (int n = 0; n < N; ++n) l[n] ^= F(r[n]) ^ bfP[i + 1];
  }
  for (int n = 0; n < N; ++n) {
    L[n] = r[n] ^ bfP[17];
    R[n] = l[n];
  }
}

template <int N>
void TnxBlowFishRC4::DecipherBlocks(uint32_t (&L)[N], uint32_t (&R)[N]) const noexcept {
  uint32_t l[N], r[N];
  for (int n = 0; n < N; ++n) {
    l[n] = L[n] ^ bfP[17];
    r[n] = R[n];
  }
#pragma GCC unroll 8
  for (int i = 16; i > 0; i -= 2) {
    for (int n = 0; n < N; ++n) r[n] ^= F(l[n]) ^ bfP[i];
    for (int n = 0; n < N; ++n) l[n] ^= F(r[n]) ^ bfP[i - 1];
  }
  for (int n = 0; n < N; ++n) {
    L[n] = r[n] ^ bfP[0];
    R[n] = l[n];
  }
}

// Block k (0 to 31) of the 256-byte code is the encipherment of (IVl, k), stored as L, then R XOR
// IVr; four blocks go through each EncipherBlocks call, so i = 4 fills blocks 4 to 7 at bytes 32
// to 63.
void TnxBlowFishRC4::SetupIV(uint32_t IVl, uint32_t IVr) {
  constexpr int kWays = 4;
  uint8_t code[256];
  for (uint32_t i = 0; i < 32; i += kWays) {
    uint32_t L[kWays], R[kWays];
    for (int n = 0; n < kWays; ++n) {
      L[n] = IVl;
      R[n] = i + static_cast<uint32_t>(n);
    }
    EncipherBlocks(L, R);
    for (int n = 0; n < kWays; ++n) {
      StoreU32(code + 8 * (i + n), L[n]);
      StoreU32(code + 8 * (i + n) + 4, R[n] ^ IVr);
    }
  }
  // Reset restarts from the key-scheduled RC4 state, so the stream depends only on the key and
  // this IV.
  bfRC4.Reset(code);
  platform::SecureZero(code, sizeof(code));
  // The checksum restarts, and the first two stream words are kept for Final.
  bfChk = {};
  bfKSF.Xl = bfRC4.KeyStream();
  bfKSF.Xr = bfRC4.KeyStream();
}

void TnxBlowFishRC4::ResetIV(uint32_t IVl, uint32_t IVr) {
  // The IV is also the first CBC chaining value for Encode and Decode; Final sets bfMustReset
  // again.
  bfIVl = IVl;
  bfIVr = IVr;
  SetupIV(IVl, IVr);
  bfMustReset = false;
}

void TnxBlowFishRC4::RandomIV(uint32_t& IVl, uint32_t& IVr) {
  uint8_t block[8];
  // GetRandom64 enciphers its random bytes with the shared instance's key.
  GetRandom64(block);
  IVl = LoadU32(block);
  IVr = LoadU32(block + 4);
  ResetIV(IVl, IVr);
}

void TnxBlowFishRC4::RandomIVBlock(void* aIV) {
  uint32_t IVl, IVr;
  RandomIV(IVl, IVr);
  // Written with StoreU32 so ResetIVBlock, which reads with LoadU32, recovers the same IVl and
  // IVr.
  StoreU32(aIV, IVl);
  StoreU32(static_cast<uint8_t*>(aIV) + 4, IVr);
}

void TnxBlowFishRC4::ResetIVBlock(const void* aIV) {
  ResetIV(LoadU32(aIV), LoadU32(static_cast<const uint8_t*>(aIV) + 4));
}

void TnxBlowFishRC4::Encode(void* aData, uint32_t aLen) {
  // A cut last block would be read and written past the buffer's end.
  CheckBlockMultiple(aLen);
  auto* p = static_cast<uint8_t*>(aData);
  // Each block adds its plaintext to the checksum, is XORed with the chaining value, is enciphered
  // and is masked with two stream words; the running values are written back, so data split into
  // several calls of whole blocks gives the same bytes as one call.
  uint32_t ivl = bfIVl, ivr = bfIVr, chkl = bfChk.Xl, chkr = bfChk.Xr;
  for (uint32_t off = 0; off < aLen; off += 8, p += 8) {
    uint32_t L = LoadU32(p), R = LoadU32(p + 4);
    chkl ^= L;
    chkr ^= R;
    L ^= ivl;
    R ^= ivr;
    EncipherBlock(L, R);
    L ^= bfRC4.KeyStream();
    R ^= bfRC4.KeyStream();
    StoreU32(p, L);
    StoreU32(p + 4, R);
    // The chaining value is the masked output, so Decode can chain on its raw input.
    ivl = L;
    ivr = R;
  }
  bfIVl = ivl;
  bfIVr = ivr;
  bfChk = {chkl, chkr};
}

void TnxBlowFishRC4::Decode(void* aData, uint32_t aLen) {
  CheckBlockMultiple(aLen);
  // Inverse of Encode: unmask with two stream words per block, decipher, then XOR the previous
  // ciphertext. With 24 bytes, the paired loop takes bytes 0 to 15 and the single loop bytes 16 to
  // 23.
  auto* p = static_cast<uint8_t*>(aData);
  uint32_t ivl = bfIVl, ivr = bfIVr, chkl = bfChk.Xl, chkr = bfChk.Xr;
  uint32_t off = 0;
  // Unlike encoding, the blocks decipher independently: two at a time.
  for (; off + 16 <= aLen; off += 16, p += 16) {
    const uint32_t c[4] = {LoadU32(p), LoadU32(p + 4), LoadU32(p + 8), LoadU32(p + 12)};
    uint32_t L[2], R[2];
    // Stream words are drawn in Encode's order: L then R of the first block, then of the second.
    L[0] = c[0] ^ bfRC4.KeyStream();
    R[0] = c[1] ^ bfRC4.KeyStream();
    L[1] = c[2] ^ bfRC4.KeyStream();
    R[1] = c[3] ^ bfRC4.KeyStream();
    DecipherBlocks(L, R);
    L[0] ^= ivl;
    R[0] ^= ivr;
    // The second block's chaining value is the first block's input ciphertext.
    L[1] ^= c[0];
    R[1] ^= c[1];
    chkl ^= L[0] ^ L[1];
    chkr ^= R[0] ^ R[1];
    ivl = c[2];
    ivr = c[3];
    StoreU32(p, L[0]);
    StoreU32(p + 4, R[0]);
    StoreU32(p + 8, L[1]);
    StoreU32(p + 12, R[1]);
  }
  // Takes a last unpaired block, or every block when aLen is 8.
  for (; off < aLen; off += 8, p += 8) {
    const uint32_t cl = LoadU32(p), cr = LoadU32(p + 4);
    uint32_t L = cl ^ bfRC4.KeyStream();
    uint32_t R = cr ^ bfRC4.KeyStream();
    DecipherBlock(L, R);
    L ^= ivl;
    R ^= ivr;
    chkl ^= L;
    chkr ^= R;
    ivl = cl;
    ivr = cr;
    StoreU32(p, L);
    StoreU32(p + 4, R);
  }
  bfIVl = ivl;
  bfIVr = ivr;
  bfChk = {chkl, chkr};
}

void TnxBlowFishRC4::Final(void* aMac) {
  // Two further stream words mask the checksum before it is enciphered; bfMustReset is set
  // afterwards.
  uint32_t L = bfChk.Xl ^ bfRC4.KeyStream();
  uint32_t R = bfChk.Xr ^ bfRC4.KeyStream();
  EncipherBlock(L, R);
  // Both halves with the first drawn word: peers compute it this way.
  StoreU32(aMac, L ^ bfKSF.Xl);
  StoreU32(static_cast<uint8_t*>(aMac) + 4, R ^ bfKSF.Xl);
  bfMustReset = true;
}

void TnxBlowFishRC4::GetRandom64(void* aData) {
  // The operating system's generator, not the clock: two threads reading the
  // same counter value would otherwise draw the same IV.
  uint8_t block[8];
  FillRandomOrRaise(block, sizeof(block), u"TnxBlowFishRC4.GetRandom64/getrandom");
  uint32_t L = LoadU32(block), R = LoadU32(block + 4);
  // Uses the shared instance's key and creates that instance on first use.
  nxSharedBlowFishRC4().EncipherBlock(L, R);
  StoreU32(aData, L);
  StoreU32(static_cast<uint8_t*>(aData) + 4, R);
  platform::SecureZero(block, sizeof(block));
}

// ---- alternative mode ----

void TnxBlowFishRC4::EncipherChunk(uint8_t* aChunk) const noexcept {
  // Runs CBC over the chunk's 32 blocks from a zero chain, then a second pass over blocks 0 to 30
  // that chains on from block 31's output, so every output block depends on every input byte;
  // block 31 keeps its first-pass value.
  uint32_t cl = 0, cr = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const int blocks = pass == 0 ? 32 : 31;
    for (int b = 0; b < blocks; ++b) {
      uint8_t* p = aChunk + 8 * b;
      uint32_t L = LoadU32(p) ^ cl, R = LoadU32(p + 4) ^ cr;
      EncipherBlock(L, R);
      StoreU32(p, L);
      StoreU32(p + 4, R);
      cl = L;
      cr = R;
    }
  }
}

void TnxBlowFishRC4::DecipherChunk(uint8_t* aChunk) const noexcept {
  // Block 31 at bytes 248 to 255 is untouched by the second pass, so it seeds undoing that pass;
  // the first pass is then undone from a zero chain.
  uint32_t cl = LoadU32(aChunk + 248), cr = LoadU32(aChunk + 252);
  for (int pass = 0; pass < 2; ++pass) {
    const int blocks = pass == 0 ? 31 : 32;
    if (pass == 1) cl = cr = 0;
    for (int b = 0; b < blocks; ++b) {
      uint8_t* p = aChunk + 8 * b;
      const uint32_t c0 = LoadU32(p), c1 = LoadU32(p + 4);
      uint32_t L = c0, R = c1;
      DecipherBlock(L, R);
      StoreU32(p, L ^ cl);
      StoreU32(p + 4, R ^ cr);
      cl = c0;
      cr = c1;
    }
  }
}

void TnxBlowFishRC4::AltEncode(void* aData, uint32_t aLen) const {
  CheckAltLength(aLen);
  if (aLen == 0) return;
  auto* d = static_cast<uint8_t*>(aData);
  const uint32_t chunks = aLen / 256;
  TnxRC4 generator;
  // The first 128 bytes of each later chunk are scheduled in before anything changes, so the first
  // chunk's mask depends on them. With 512 bytes, bytes 256 to 383 are scheduled and later 64
  // words are masked.
  for (uint32_t j = 1; j < chunks; ++j) generator.Schedule(d + 256 * j, 128);
  uint8_t t[256];
  std::memcpy(t, d, sizeof(t));
  XorKeyStream(generator, t, 64);
  EncipherChunk(t);
  std::memcpy(d, t, sizeof(t));
  EncipherChunk(d);
  // t holds the first chunk enciphered once, while d holds it enciphered twice; only t keys the
  // stream over the later chunks.
  generator.SetKeys(t, sizeof(t));
  XorKeyStream(generator, d + 256, (aLen - 256) / 4);
  platform::SecureZero(t, sizeof(t));
}

void TnxBlowFishRC4::AltDecode(void* aData, uint32_t aLen) const {
  CheckAltLength(aLen);
  if (aLen == 0) return;
  auto* d = static_cast<uint8_t*>(aData);
  // Reverses AltEncode: one DecipherChunk recovers t, which keys the stream that restores the
  // later chunks, and only then can their plaintext be scheduled to unmask the first chunk.
  const uint32_t chunks = aLen / 256;
  uint8_t t[256];
  std::memcpy(t, d, sizeof(t));
  DecipherChunk(t);
  TnxRC4 generator(std::string_view(reinterpret_cast<const char*>(t), sizeof(t)));
  XorKeyStream(generator, d + 256, (aLen - 256) / 4);
  // The schedule below has to start from the same state as AltEncode's newly made generator.
  generator.SetKeys({});
  for (uint32_t j = 1; j < chunks; ++j) generator.Schedule(d + 256 * j, 128);
  // The second DecipherChunk undoes the first encipherment and leaves the masked first chunk.
  DecipherChunk(t);
  XorKeyStream(generator, t, 64);
  std::memcpy(d, t, sizeof(t));
  platform::SecureZero(t, sizeof(t));
}

// ---- process-wide instance ----

namespace {
// Caller holds gSharedCreate.
TnxBlowFishRC4* CreateSharedLocked() {
  char seed[16];
  // A random 16-byte key for each new shared instance.
  FillRandomOrRaise(seed, sizeof(seed), u"nxCreateSharedBlowFishRC4/getrandom");
  auto* created = new TnxBlowFishRC4(std::string_view(seed, sizeof(seed)));
  platform::SecureZero(seed, sizeof(seed));
  // The new instance is published before the old one is deleted, so the old destructor finds
  // gShared holding the new pointer and leaves it.
  delete gShared.exchange(created, std::memory_order_acq_rel);
  return created;
}
}  // namespace

void nxCreateSharedBlowFishRC4() {
  std::lock_guard<std::mutex> guard(gSharedCreate);
  // Replaces any existing shared instance with one under a fresh random key.
  CreateSharedLocked();
}

TnxBlowFishRC4& nxSharedBlowFishRC4() {
  // Lock-free fast path; the reload under the lock lets only one of two racing threads create the
  // instance.
  TnxBlowFishRC4* shared = gShared.load(std::memory_order_acquire);
  if (shared) return *shared;
  std::lock_guard<std::mutex> guard(gSharedCreate);
  shared = gShared.load(std::memory_order_acquire);
  return shared ? *shared : *CreateSharedLocked();
}

// ---- start-up ----

void nxBlowfishRC4Startup() {
  if (!nxUnitStartupIsFirst(gBlowfishRc4Startups)) return;
  // The base cipher unit starts first, then the class is registered for the alternative mode and
  // key wrapping.
  nxBaseCipherStartup();
  TnxBaseCipher::AltRegister(TnxBlowFishRC4::ClassInfo());
  nxRegisterKeyWrapClass(TnxBlowFishRC4::ClassInfo());
}

void nxBlowfishRC4Shutdown() {
  if (!nxUnitShutdownIsLast(gBlowfishRc4Startups)) return;
  {
    // Reverses start-up: the shared instance is deleted under the lock, the registrations go, and
    // the base unit shuts down last.
    std::lock_guard<std::mutex> guard(gSharedCreate);
    delete gShared.exchange(nullptr, std::memory_order_acq_rel);
  }
  TnxBaseCipher::AltUnregister(TnxBlowFishRC4::ClassInfo());
  nxUnregisterKeyWrapClass(TnxBlowFishRC4::ClassInfo());
  nxBaseCipherShutdown();
}

}  // namespace revurov
