// Helpers of the transport tests: hex byte text, the library started for
// the compressor registry, and splitting a frame into header and body.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lowlevel/startup.h"
#include "transport/heap_block.h"
#include "transport/wire_header.h"

namespace revurov::testing {

// "04030201 0D" -> bytes; blanks are for the reader.
inline std::vector<uint8_t> Hex(std::string_view aText) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : aText) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> Bytes(const TnxHeapBuffer& aFrame) {
  return {aFrame.Data(), aFrame.Data() + aFrame.Size()};
}

inline std::span<const uint8_t> BodyOf(const std::vector<uint8_t>& aFrame) {
  return std::span<const uint8_t>(aFrame).subspan(nxHeaderSize);
}

// What a request's reply callback was given.
struct TCapturedReply {
  uint32_t code = 0xFFFFFFFF;
  std::vector<uint8_t> data;
  static void Callback(TnxMsgID, uint32_t aCode, const void* aData, int32_t aLen, void* aCookie) {
    auto* self = static_cast<TCapturedReply*>(aCookie);
    const auto* bytes = static_cast<const uint8_t*>(aData);
    self->code = aCode;
    self->data = bytes ? std::vector<uint8_t>(bytes, bytes + aLen) : std::vector<uint8_t>{};
  }
};

// Bytes that differ from their neighbours and from a shifted copy.
inline std::vector<uint8_t> PatternBytes(size_t aSize) {
  std::vector<uint8_t> data(aSize);
  for (size_t i = 0; i < aSize; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return data;
}

// A text whose characters tell their place, so that a cut elsewhere or a
// shifted copy shows.
inline std::u16string NumberedText(size_t aLength) {
  std::u16string text(aLength, u'\0');
  for (size_t i = 0; i < aLength; ++i) text[i] = static_cast<char16_t>(u'A' + i % 26 + (i / 26 % 7) * 0x100);
  return text;
}

// The LZ4 compressors are registered while a test of this fixture runs.
class LibraryStarted : public ::testing::Test {
protected:
  void SetUp() override { nxLowLevelStartup(); }
  void TearDown() override { nxLowLevelShutdown(); }
};

}  // namespace revurov::testing
