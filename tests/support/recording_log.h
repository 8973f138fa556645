// A log that keeps every line it is given, as UTF-8, with its priority and
// category; lines of one WriteStrings call stay together as a block.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lowlevel/components/log.h"
#include "platform/rtl/format.h"
#include "support/u8_text.h"

namespace revurov::testing {

class TRecordingTransportLog : public TnxBaseLog {
  REVUROV_COMPONENT_CLASS(TRecordingTransportLog, TnxBaseLog)
  using TnxBaseLog::TnxBaseLog;

  // One entry per write call: a single-string write gives a block with one line, while
  // WriteStrings puts every line it was handed into one block, so a test can tell grouped lines
  // from separate writes.
  struct Block {
    std::vector<std::string> lines;
    TnxLogPriority priority;
    std::string category;
  };

  // Copies the blocks while holding rlLock, so a test can read them while other threads are still
  // logging.
  std::vector<Block> Blocks() const {
    std::lock_guard<std::mutex> guard(rlLock);
    return rlBlocks;
  }

  void WriteBlock(std::u16string_view aText, const void*, std::size_t, uint32_t,
                  TnxLogPriority aPriority, std::u16string_view aCategory, double,
                  int32_t) override {
    Add({{U8(aText)}, aPriority, U8(aCategory)});
  }
  void WriteString(std::u16string_view aMessage, uint32_t, TnxLogPriority aPriority,
                   std::u16string_view aCategory, double, int32_t) override {
    Add({{U8(aMessage)}, aPriority, U8(aCategory)});
  }
  void WriteString(std::u16string_view aFormat, std::initializer_list<platform::TFormatArg> aArgs,
                   uint32_t aNumber, TnxLogPriority aPriority, std::u16string_view aCategory,
                   double aTime, int32_t aBias) override {
    // The text is formatted first and then passed to the plain WriteString, so a formatted line is
    // kept as the text it produces, in a block of one line.
    WriteString(platform::Format(aFormat, aArgs), aNumber, aPriority, aCategory, aTime, aBias);
  }
  void WriteStrings(const TnxLogLines& aLines, uint32_t, TnxLogPriority aPriority,
                    std::u16string_view aCategory, double, int32_t) override {
    Block block{{}, aPriority, U8(aCategory)};
    for (const auto& line : aLines) block.lines.push_back(U8(line));
    Add(std::move(block));
  }
  // Log data objects are dropped and leave no block.
  void WriteLogData(InxLogData*) override {}

private:
  // Every append goes through here under rlLock, the lock Blocks also takes.
  void Add(Block aBlock) {
    std::lock_guard<std::mutex> guard(rlLock);
    rlBlocks.push_back(std::move(aBlock));
  }

  // Declared mutable so that the const Blocks can lock it.
  mutable std::mutex rlLock;
  std::vector<Block> rlBlocks;
};

}  // namespace revurov::testing
