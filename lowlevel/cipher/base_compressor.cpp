/*
 * Keeps a table of 256 compressor classes, indexed by the one-byte id stored with compressed data,
 * and a parallel table of their names. Id 0 is reserved for "no compression". The base compressor
 * compresses nothing (it returns 0) and fails every uncompress, so only registered subclasses do
 * real work. A start-up count clears the names when the last user shuts down.
 */
#include "lowlevel/cipher/base_compressor.h"

#include <atomic>

#include "lowlevel/sync/unit_table.h"

namespace revurov {

std::array<TnxBaseCompressorClass, 256> nxCompressorClasses{};
std::array<std::u16string, 256> nxCompressorNames{};

namespace {
std::atomic<int> gBaseCompressorStartups{0};
}  // namespace

const TnxBaseCompressor& TnxBaseCompressor::ClassInfo() noexcept {
  static const TnxBaseCompressor info{u"TnxBaseCompressor", nullptr};
  return info;
}

bool TnxBaseCompressor::InheritsFrom(const TnxBaseCompressor& aClass) const noexcept {
  for (const TnxBaseCompressor* c = this; c; c = c->bcParent)
    if (c == &aClass) return true;
  return false;
}

uint32_t TnxBaseCompressor::Compress(const void*, void*, uint32_t, uint32_t) const { return 0; }

bool TnxBaseCompressor::Uncompress(const void*, void*, uint32_t, uint32_t) const { return false; }

void nxRegisterCompressor(const TnxBaseCompressor& aClass, uint8_t aId, std::u16string aName) {
  // Every uint8_t value is a valid index into the 256-entry tables, so only id 0 needs to be
  // checked.
  if (aId == 0)
    throw EnxCompressorException(u"Compression id 0 means no compression and takes no compressor");
  if (nxCompressorClasses[aId]) throw EnxCompressorException(u"Compressor already registered");
  nxCompressorClasses[aId] = &aClass;
  nxCompressorNames[aId] = std::move(aName);
}

void nxUnregisterCompressor(const TnxBaseCompressor& aClass) noexcept {
  // Clears every id that maps to this class, in case it was registered under more than one id.
  for (auto& entry : nxCompressorClasses)
    if (entry == &aClass) entry = nullptr;
}

void nxBaseCompressorStartup() { nxUnitStartupIsFirst(gBaseCompressorStartups); }

void nxBaseCompressorShutdown() {
  if (!nxUnitShutdownIsLast(gBaseCompressorStartups)) return;
  for (auto& name : nxCompressorNames) name.clear();
}

}  // namespace revurov
