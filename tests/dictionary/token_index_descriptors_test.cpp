/*
 * Exercises the token-index descriptors that hang off a fulltext index: bit-array token indices,
 * which create forward and reverse indices in the fulltext descriptor's own index list, and
 * main-index token indices, which point by number at an index in the table's main index list. The
 * fixture builds one table and one fulltext index. Each test adds token indices through the
 * fulltext index's hub, validates with CheckValid, and checks what validation pushes into the
 * index keys and what storage it adds. Later tests round-trip descriptors through dictionary
 * duplication and hand-written streams, and check refusal on read-only dictionaries (15500) and on
 * unknown versions (15498).
 */
#include "dictionary/descriptors/token_index_descriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "dictionary/descriptors/storage_descriptors.h"
#include "dictionary/descriptors/token_key_descriptors.h"
#include "dictionary/dictionary_tree_fixture.h"
#include "support/exception_message.h"

namespace revurov {
namespace {

using testing::CodeOf;
using testing::LoadBytes;
using testing::MessageOf;
using testing::SavedBytes;

// A table with ID (Word32, numbering the records through "ByID"), a main
// index "Tokens" over a main-index token key, and one fulltext index.
class TokenIndexTest : public ::testing::Test {
protected:
  // ByID is added before Tokens, so the tests below find ByID at main index number 1 and Tokens at
  // number 2.
  TokenIndexTest() {
    dict.FieldsDescriptor().AddField(u"ID", u"", nxtWord32, 0, 0, true);
    TnxIndexDescriptor* byId =
        dict.IndicesDescriptor()->AddIndex(u"ByID", 0, idNone, u"", &TnxCompKeyDescriptor::ClassInfo());
    // The cast is needed because AddIndex hands the key back through the base key-descriptor type;
    // this makes field 0 (ID) part of ByID's composite key.
    static_cast<TnxCompKeyDescriptor*>(byId->KeyDescriptor())->Add(0);
    dict.IndicesDescriptor()->AddIndex(u"Tokens", 0, idAll, u"", &TnxMainIndexTokenKeyDescriptor::ClassInfo());
    fulltext = static_cast<TnxFulltextDescriptor*>(
        dict.CustomDescsDescriptor().AddCustom(nxFulltextName, &TnxFulltextDescriptor::ClassInfo()));
    // With empty names for both the fulltext index and the unnamed token index, the first test's
    // forward index comes out as Default$Default.
    index = fulltext->AddFulltextIndex(u"");
  }
  // Adding without a class yields a bit-array token index, which the first test checks through
  // ClassType; the static_cast relies on that.
  TnxBitArrayTokenIndexDescriptor& BitArray(std::u16string_view aName = u"") {
    return static_cast<TnxBitArrayTokenIndexDescriptor&>(*index->TokenIndexHub().AddTokenIndex(aName));
  }
  TnxMainIndexTokenIndexDescriptor& MainIndex() {
    return static_cast<TnxMainIndexTokenIndexDescriptor&>(
        *index->TokenIndexHub().AddTokenIndex(u"Main", &TnxMainIndexTokenIndexDescriptor::ClassInfo()));
  }
  // This is only valid for indices created with the default bit-array token key class; an index
  // made with a foreign key class such as TnxRefKeyDescriptor would make this cast wrong.
  static TnxBitArrayTokenKeyDescriptor& KeyOf(TnxIndexDescriptor* aIndex) {
    return static_cast<TnxBitArrayTokenKeyDescriptor&>(*aIndex->KeyDescriptor());
  }

  // Members are constructed in declaration order, so the startup guard is in place before dict is
  // built and outlives it.
  TnxDictionaryStartupGuard startup;
  TnxDataDictionary dict;
  TnxFulltextDescriptor* fulltext = nullptr;
  TnxFulltextIndexDescriptor* index = nullptr;
};

TEST_F(TokenIndexTest, BitArrayIndicesAreNamedAfterTheirFulltextIndexAndLeaveWithIt) {
  TnxBitArrayTokenIndexDescriptor& tokens = BitArray();
  EXPECT_EQ(&tokens.ClassType(), &TnxBitArrayTokenIndexDescriptor::ClassInfo());
  // A fresh bit-array token index has no forward index until AddIndex is called.
  EXPECT_EQ(tokens.IndexDescriptor(), nullptr);
  tokens.SetPerFieldIndex(true);
  tokens.SetMaxTokenSize(30);
  // The forward index copies the token index's max token size and per-field setting into its key
  // when it is created, without any validation.
  TnxIndexDescriptor* forward = tokens.AddIndex(0);
  EXPECT_EQ(forward->Name(), u"Default$Default");
  EXPECT_EQ(forward->Dups(), idNone);
  EXPECT_EQ(KeyOf(forward).MaxTokenSize(), 30);
  EXPECT_TRUE(KeyOf(forward).PerFieldIndex());
  EXPECT_FALSE(KeyOf(forward).Reverse());
  // Adding the forward index a second time still leaves one index in the fulltext descriptor.
  tokens.AddIndex(0);
  EXPECT_EQ(fulltext->IndicesDescriptor()->IndexCount(), 1);
  TnxIndexDescriptor* reverse = tokens.AddReverseIndex(0);
  EXPECT_EQ(reverse->Name(), u"Default$Default$Reverse");
  EXPECT_TRUE(KeyOf(reverse).Reverse());
  EXPECT_EQ(tokens.ReverseIndexDescriptor(), reverse);
  EXPECT_EQ(fulltext->IndicesDescriptor()->IndexCount(), 2);

  // A key that is no bit-array token key leaves no reverse index behind.
  EXPECT_EQ(CodeOf<EnxBitArrayTokenIndexDescriptorException>(
                [&] { tokens.AddReverseIndex(0, &TnxRefKeyDescriptor::ClassInfo()); }),
            10004u);
  // The failed call also dropped the reverse index that existed before it, so the count falls from
  // 2 to 1.
  EXPECT_EQ(tokens.ReverseIndexDescriptor(), nullptr);
  EXPECT_EQ(fulltext->IndicesDescriptor()->IndexCount(), 1);

  // Removing the token index takes its forward index out of the fulltext descriptor as well.
  index->TokenIndexHub().RemoveTokenIndex(&tokens);
  EXPECT_EQ(fulltext->IndicesDescriptor()->IndexCount(), 0);
}

TEST_F(TokenIndexTest, ValidationBringsKeysInLineAndAddsStorage) {
  TnxBitArrayTokenIndexDescriptor& tokens = BitArray();
  tokens.AddIndex(0);
  tokens.AddReverseIndex(0);
  struct Case {
    int32_t set, kept;
  } sizes[] = {{0, 1}, {5000, 1024}, {40, 40}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.set);
    tokens.SetMaxTokenSize(c.set);
    EXPECT_EQ(tokens.MaxTokenSize(), c.kept);
  }
  tokens.SetPerFieldIndex(true);
  // The locale is set on the fulltext index, not on the token index, yet the validation below
  // copies it into both keys.
  index->AddLocaleDescriptor()->SetLocale(0x0407);
  EXPECT_EQ(KeyOf(tokens.IndexDescriptor()).MaxTokenSize(), 20);  // until validation
  EXPECT_EQ(tokens.BitArrayStorageHandler(), nullptr);
  EXPECT_EQ(fulltext->BlobDescriptor(), nullptr);

  // Validation copies size, per-field flag and locale into the forward and reverse keys, creates a
  // simple bit-array storage handler for the token index, and gives the fulltext descriptor a heap
  // blob whose header section is nxFulltextBlobSection.
  fulltext->CheckValid(true);
  for (TnxIndexDescriptor* i : {tokens.IndexDescriptor(), tokens.ReverseIndexDescriptor()}) {
    EXPECT_EQ(KeyOf(i).MaxTokenSize(), 40);
    EXPECT_TRUE(KeyOf(i).PerFieldIndex());
    EXPECT_EQ(KeyOf(i).Locale(), 0x0407u);
  }
  EXPECT_TRUE(KeyOf(tokens.ReverseIndexDescriptor()).Reverse());
  ASSERT_NE(tokens.BitArrayStorageHandler(), nullptr);
  EXPECT_EQ(&tokens.BitArrayStorageHandler()->ClassType(), &TnxSimpleBitArrayStorageHandlerDescriptor::ClassInfo());
  ASSERT_NE(fulltext->BlobDescriptor(), nullptr);
  EXPECT_EQ(&fulltext->BlobDescriptor()->ClassType(), &TnxHeapBlobDescriptor::ClassInfo());
  EXPECT_EQ(fulltext->BlobDescriptor()->HeaderSection(), nxFulltextBlobSection);

  // In line already: a read-only dictionary validates; a needed change fails.
  std::unique_ptr<TnxDataDictionary> drifted = dict.Duplicate();
  dict.MakeReadOnly();
  EXPECT_NO_THROW(fulltext->CheckValid(true));
  EXPECT_EQ(CodeOf<EnxBaseException>([&] { tokens.SetMaxTokenSize(3); }), 15500u);
  TnxFulltextDescriptor* other = nxGetFulltextDescriptor(*drifted);
  // Setting the copy's forward key to 5 makes it differ from the token index's 40, so validating
  // the read-only copy would need to change the key and fails with 15500 instead.
  KeyOf(other->IndicesDescriptor()->IndexDescriptor(0)).SetMaxTokenSize(5);
  drifted->MakeReadOnly();
  EXPECT_EQ(CodeOf<EnxBaseException>([&] { other->CheckValid(true); }), 15500u);
}

TEST_F(TokenIndexTest, ValidationRefusesAForeignKeyAndAddsNothingWithoutIndices) {
  TnxBitArrayTokenIndexDescriptor& tokens = BitArray();
  // Validating a token index with neither a forward nor a reverse index adds no storage handler.
  fulltext->CheckValid(true);
  EXPECT_EQ(tokens.BitArrayStorageHandler(), nullptr);
  // AddIndex accepts the foreign key class; only the later validation refuses it.
  tokens.AddIndex(0, &TnxRefKeyDescriptor::ClassInfo());
  EXPECT_HAS_TEXT(MessageOf<EnxBitArrayTokenIndexDescriptorException>([&] { fulltext->CheckValid(true); }),
                  u"Invalid descriptor.");
  // This is the same code, 10004, that AddReverseIndex gave for a foreign key in the first test.
  EXPECT_EQ(CodeOf<EnxBitArrayTokenIndexDescriptorException>([&] { fulltext->CheckValid(true); }), 10004u);
}

TEST_F(TokenIndexTest, MainIndexTokenIndicesNeedATokenKeyIndex) {
  TnxMainIndexTokenIndexDescriptor& tokens = MainIndex();
  // A new main-index token index points at no index (-1) and ignores case by default.
  EXPECT_EQ(tokens.MainIndexNumber(), -1);
  EXPECT_TRUE(tokens.IgnoreCase());
  // Both validation and an out-of-range index number fail with 9997.
  EXPECT_EQ(CodeOf<EnxMainIndexTokenIndexDescriptorException>([&] { tokens.CheckValid(false); }), 9997u);
  EXPECT_EQ(CodeOf<EnxMainIndexTokenIndexDescriptorException>([&] { tokens.SetMainIndexNumber(9); }), 9997u);
  // Index 1 is ByID, whose composite key is refused.
  EXPECT_HAS_TEXT(MessageOf<EnxMainIndexTokenIndexDescriptorException>([&] { tokens.SetMainIndexNumber(1); }),
                  u"Index must use a TnxMainIndexTokenIndexKeyDescriptor");
  tokens.SetMainIndexNumber(2);
  EXPECT_EQ(tokens.MainIndex()->Name(), u"Tokens");

  // The used locale's flags, with the ignore-case flag, go to the key.
  TnxLocaleDescriptor* locale = tokens.AddLocaleDescriptor();
  locale->SetLocale(0x0409);
  locale->SetFlags(0x1002);
  // Validation writes the locale into the Tokens key and ORs in the ignore-case flag: 0x1002 | 1
  // gives 0x1003. With ignore case off, the next validation leaves plain 0x1002.
  tokens.CheckValid(true);
  auto& key = static_cast<TnxMainIndexTokenKeyDescriptor&>(*tokens.MainIndex()->KeyDescriptor());
  EXPECT_EQ(key.Locale(), 0x0409u);
  EXPECT_EQ(key.Flags(), 0x1003u);
  tokens.SetIgnoreCase(false);
  tokens.CheckValid(true);
  EXPECT_EQ(key.Flags(), 0x1002u);

  // It follows the main indices and holds on to its own.
  dict.IndicesDescriptor()->InsertIndexAt(0, u"Front", 0, idAll);
  // Inserting ahead of Tokens moves it from 2 to 3, and the token index's number follows it.
  EXPECT_EQ(tokens.MainIndexNumber(), 3);
  // Removing the index a token index uses is refused with 15502, and the count stays at 4.
  EXPECT_EQ(CodeOf<EnxMainIndexTokenIndexDescriptorException>([&] { dict.IndicesDescriptor()->RemoveIndex(3); }),
            15502u);
  EXPECT_EQ(dict.IndicesDescriptor()->IndexCount(), 4);
}

TEST_F(TokenIndexTest, StreamsRoundTripAndEqualityCoversEverySetting) {
  TnxBitArrayTokenIndexDescriptor& bits = BitArray(u"Bits");
  bits.SetMaxTokenSize(33);
  bits.SetPerFieldIndex(true);
  bits.SetPerLocationIndex(false);
  bits.SetSegmentIndex(true);
  bits.AddIndex(0);
  TnxMainIndexTokenIndexDescriptor& main = MainIndex();
  main.SetMainIndexNumber(2);
  main.SetIgnoreCase(false);
  // Validation here creates the storage handler before the dictionary is duplicated.
  fulltext->CheckValid(true);

  std::unique_ptr<TnxDataDictionary> copy = dict.Duplicate();
  TnxFulltextDescriptor* read = nxGetFulltextDescriptor(*copy);
  EXPECT_TRUE(fulltext->IsEqual(read));
  auto& readBits = static_cast<TnxBitArrayTokenIndexDescriptor&>(
      *read->FulltextIndex(0)->TokenIndexHub().tihdGetTokenIndex(0));
  EXPECT_EQ(readBits.MaxTokenSize(), 33);
  EXPECT_FALSE(readBits.PerLocationIndex());
  EXPECT_TRUE(readBits.SegmentIndex());
  EXPECT_NE(readBits.IndexDescriptor(), nullptr);
  // The storage handler is not written; validation makes it again.
  EXPECT_NE(readBits.BitArrayStorageHandler(), nullptr);
  // 47501 is the stream version passed to SavedBytes; the bytes are identical with and without a
  // handler.
  const std::vector<uint8_t> withHandler = SavedBytes(readBits, 47501);
  readBits.RemoveBitArrayStorageHandler();
  EXPECT_EQ(SavedBytes(readBits, 47501), withHandler);
  read->CheckValid(true);
  EXPECT_NE(readBits.BitArrayStorageHandler(), nullptr);

  using Change = std::function<void(TnxFulltextDescriptor&)>;
  // Each change alters one setting on a fresh copy. The last one shows that IsEqual compares the
  // storage handler even though streams leave it out.
  const Change changes[] = {
      [](TnxFulltextDescriptor& f) {
        static_cast<TnxBitArrayTokenIndexDescriptor*>(f.FulltextIndex(0)->TokenIndexHub().tihdGetTokenIndex(0))
            ->SetPerLocationIndex(true);
      },
      [](TnxFulltextDescriptor& f) {
        static_cast<TnxBitArrayTokenIndexDescriptor*>(f.FulltextIndex(0)->TokenIndexHub().tihdGetTokenIndex(0))
            ->SetSegmentIndex(false);
      },
      [](TnxFulltextDescriptor& f) {
        // Hub entry 1 is the main-index token index added after Bits.
        static_cast<TnxMainIndexTokenIndexDescriptor*>(f.FulltextIndex(0)->TokenIndexHub().tihdGetTokenIndex(1))
            ->SetIgnoreCase(true);
      },
      [](TnxFulltextDescriptor& f) {
        static_cast<TnxBitArrayTokenIndexDescriptor*>(f.FulltextIndex(0)->TokenIndexHub().tihdGetTokenIndex(0))
            ->RemoveBitArrayStorageHandler();
      },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<TnxDataDictionary> other = dict.Duplicate();
    // The copy is validated first, so it has its storage handler again and starts out equal to the
    // original.
    nxGetFulltextDescriptor(*other)->CheckValid(true);
    EXPECT_TRUE(fulltext->IsEqual(nxGetFulltextDescriptor(*other)));
    changes[i](*nxGetFulltextDescriptor(*other));
    EXPECT_FALSE(fulltext->IsEqual(nxGetFulltextDescriptor(*other)));
  }
}

TEST_F(TokenIndexTest, ReadersClampSizesAndRefuseUnknownVersions) {
  TnxBitArrayTokenIndexDescriptor& bits = BitArray();
  for (int32_t version : {1, 2}) {
    SCOPED_TRACE(version);
    TnxMemoryStream s;
    {
      TnxWriter w(s);
      // The qualified call writes only the base part of the descriptor. The lines after it
      // hand-write a bit-array body: a version, a max token size of 70000 and three booleans.
      bits.TnxBaseTokenIndexDescriptor::SaveToWriter(w, 47501);
      w.WriteInteger(version);
      w.WriteInteger(int32_t{70000});
      w.WriteBoolean(false);
      w.WriteBoolean(true);
      w.WriteBoolean(false);
    }
    const auto* p = s.ByteArray();
    const std::vector<uint8_t> bytes(p, p + s.GetSize());
    if (version == 2) {
      // Version 2 is unknown to the bit-array reader and is refused with 15498.
      EXPECT_EQ(CodeOf<EnxBitArrayTokenIndexDescriptorException>([&] { LoadBytes(bits, bytes); }), 15498u);
      continue;
    }
    LoadBytes(bits, bytes);
    // The oversized 70000 is clamped on reading to nxMaxTokenSize.
    EXPECT_EQ(bits.MaxTokenSize(), nxMaxTokenSize);
  }
}

}  // namespace
}  // namespace revurov
