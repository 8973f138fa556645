// The dictionary check of the variable record engines, on a dictionary of
// its own: reading the block size it gives a file needs the files
// descriptor, whose header cannot meet the buffer manager's in one unit.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/file_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/field_types.h"
#include "lowlevel/errors/error_codes.h"
#include "storage/engines/variable_record_engine.h"
#include "storage/startup.h"
#include "support/exception_message.h"

namespace revurov {
namespace {

// Runs the dictionary check for the variable record engines and checks what it decides. Shape
// builds a table with one byte array field, a heap record descriptor with a block heap, and a
// compression descriptor. Each case builds its own dictionary with Shape, may change one part of
// it, and runs TnxBaseSubEngine::CheckValidAll. The size cases then compare the error code and,
// when the check passes, the block size the check gave file 0. The refusal cases compare the text
// of the raised message. VariableRecordEngineCheckCodeOf turns an EnxBaseException into its error
// code and returns 0 when the call does not throw.
uint32_t VariableRecordEngineCheckCodeOf(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// A table of one byte array whose records aEngine keeps.
void Shape(TnxDataDictionary& aDict, std::u16string_view aEngine, std::u16string_view aCompression,
           int32_t aArrayBytes) {
  // One byte array is the only field, so the record length follows aArrayBytes directly, as the
  // size cases need.
  aDict.FieldsDescriptor().AddField(u"Data", u"", nxtByteArray, aArrayBytes, 0, false);
  // The dictionary's current record descriptor is dropped first, so the heap record descriptor
  // added next is the one the check sees.
  aDict.RemoveRecordDescriptor();
  auto* record =
      static_cast<TnxHeapRecordDescriptor*>(aDict.AddRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
  record->SetRecordEngine(aEngine);
  // Every shape gets a block heap under its heap descriptor; the refusal cases remove parts of
  // this to provoke each message.
  record->AddHeapDescriptor()->AddBlockHeapDescriptor();
  TnxBaseRecordCompressionDescriptor* compression = record->AddRecordCompressionDescriptor();
  // The compression engine name is stored as given; later cases change it to other names or pass
  // it in another letter case.
  compression->SetRecordCompressionEngine(aCompression);
  compression->SetCompressType(11);
}

TEST(VariableRecordCheckTest, NewFilesHoldARecordUncompressed) {
  // Storage stays started for the whole test, across all cases.
  TnxStorageStartupGuard started;
  struct Case {
    const char16_t* Engine;
    int32_t ArrayBytes;  // record length: rounded up to 4, + 4
    uint32_t Code;
    TnxBlockSize Size;
  };
  // 4096-byte blocks give segments of 4056 bytes: the record length + 25
  // rule would take records up to 4071 bytes, the flags and a whole record
  // fit only up to 4055 (4054 with the 16-bit flag word).
  const Case cases[] = {
      {u"Variable", 4048, 0, nxbs4k},
      {u"Variable", 4052, 0, nxbs8k},
      {u"VariableVersioned", 4048, 0, nxbs4k},
      {u"VariableVersioned", 4052, 0, nxbs8k},
      {u"Variable", 65488, 0, nxbs64k},
      {u"Variable", 65492, nxeRecordTooLarge, nxbs4k},
      {u"VariableVersioned", 65492, nxeRecordTooLarge, nxbs4k},
  };
  // Each case uses a fresh dictionary, so a block size chosen in one case cannot carry into the
  // next.
  for (const Case& c : cases) {
    TnxDataDictionary dict;
    Shape(dict, c.Engine, u"Compressor", c.ArrayBytes);
    // Example: 4048 array bytes make a 4052-byte record, which is 4053 with the flag byte or 4054
    // with the flag word, so it fits 4k. 4052 bytes make 4056, which is too much for 4k, so the
    // check picks 8k. 65492 bytes make 65496, which does not fit even 64k blocks, so the check
    // raises nxeRecordTooLarge.
    const uint32_t code = VariableRecordEngineCheckCodeOf([&] { TnxBaseSubEngine::CheckValidAll(dict); });
    EXPECT_EQ(code, c.Code) << c.ArrayBytes;
    if (code == 0) {
      // A block size is compared only when the check passed; the refused cases are not checked for
      // one.
      EXPECT_EQ(dict.FilesDescriptor().FileDescriptor(0)->BlockSize(), c.Size) << c.ArrayBytes;
    }
  }
}

TEST(VariableRecordCheckTest, DescriptorsThatDoNotFitAreRefused) {
  TnxStorageStartupGuard started;
  auto recordOf = [](TnxDataDictionary& d) { return static_cast<TnxHeapRecordDescriptor*>(d.RecordDescriptor()); };
  struct Case {
    const char* Name;
    const char16_t* Engine;
    std::function<void(TnxDataDictionary&)> Change;
    std::u16string Text;
  };
  const Case cases[] = {
      {"static record descriptor", u"Variable",
       [](TnxDataDictionary& d) {
         d.RemoveRecordDescriptor();
         d.AddRecordDescriptor()->SetRecordEngine(u"Variable");
       },
       u"Record descriptor must be a TnxHeapRecordDescriptor is required"},
      {"versioned, static record descriptor", u"VariableVersioned",
       [](TnxDataDictionary& d) {
         d.RemoveRecordDescriptor();
         d.AddRecordDescriptor()->SetRecordEngine(u"VariableVersioned");
       },
       u"Record descriptor must be a TnxHeapRecordDescriptor"},
      {"no heap", u"Variable", [&](TnxDataDictionary& d) { recordOf(d)->RemoveHeapDescriptor(); },
       u"A HeapDescriptor is required"},
      {"unknown compression", u"Variable",
       [&](TnxDataDictionary& d) { recordOf(d)->RecordCompressionDescriptor()->SetRecordCompressionEngine(u"Zip"); },
       u"Unknown RecordCompression engine"},
      {"versioned, no compression", u"VariableVersioned",
       [&](TnxDataDictionary& d) { recordOf(d)->RemoveRecordCompressionDescriptor(); },
       u"A RecordCompressionDescriptor is required"},
      {"versioned, smart", u"VariableVersioned",
       [&](TnxDataDictionary& d) { recordOf(d)->RecordCompressionDescriptor()->SetRecordCompressionEngine(u"Smart"); },
       u"Only \"Compressor\" RecordCompressionEngine is supported"},
      {"versioned, more original fields than fields", u"VariableVersioned",
       [](TnxDataDictionary& d) { d.FieldsDescriptor().SetOriginalFieldCount(5); },
       u"OriginalFieldCount 5 does not fit 1 fields"},
  };
  for (const Case& c : cases) {
    TnxDataDictionary dict;
    // Every case starts from a shape that passes (the mixed-case check below uses the same one)
    // and Change breaks a single part, so the message names that part.
    Shape(dict, c.Engine, u"Compressor", 16);
    c.Change(dict);
    // MessageOf runs the check and returns the text of the EnxBaseException it raises.
    const std::u16string message =
        testing::MessageOf<EnxBaseException>([&] { TnxBaseSubEngine::CheckValidAll(dict); });
    SCOPED_TRACE(c.Name);
    // Only containment is checked, so the expected text can be part of a longer message.
    EXPECT_HAS_TEXT(message, c.Text);
  }
  // The compressor's name in any letter case.
  TnxDataDictionary dict;
  Shape(dict, u"VariableVersioned", u"cOMPRESSOR", 16);
  // Passing means no exception, which VariableRecordEngineCheckCodeOf reports as 0.
  EXPECT_EQ(VariableRecordEngineCheckCodeOf([&] { TnxBaseSubEngine::CheckValidAll(dict); }), 0u);
}

}  // namespace
}  // namespace revurov
