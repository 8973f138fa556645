/*
 * Tests the key descriptors of a table's dictionary tree: the fixed Ref, Int64 and blob-cache
 * keys, and composite keys built from plain, text and extended-text key fields. A composite key
 * caches its length and recomputes it whenever a key field, an override or the field list changes.
 * Key fields register as listeners on the field list, so they follow field moves and block
 * removals while they point at a field. Validation, equality, the read-only guard and streaming
 * per client version are checked, and handwritten streams probe how loading refuses bad input.
 */
#include "dictionary/descriptors/key_descriptors.h"

#include <gtest/gtest.h>

#include "dictionary/dictionary_tree_fixture.h"
#include "support/exception_message.h"
#include "support/tagged_bytes.h"

namespace revurov {
namespace {

using testing::CodeOf;
using testing::Contains;
using testing::LoadBytes;
using testing::MessageOf;
using testing::SavedBytes;

// Builds a table of seven fields, whose types and sizes the length rows below depend on: Id 0,
// Name 1, Wide 2, Bytes 3, Null 4, Req 5 (required) and Auto 6.
class KeyTest : public testing::TableTreeTest {
protected:
  KeyTest() {
    AddField(u"Id", nxtInt32);
    AddField(u"Name", nxtShortString, 20);
    AddField(u"Wide", nxtWideString, 10);
    AddField(u"Bytes", nxtByteArray, 12);
    AddField(u"Null", nxtNullString, 20);
    AddField(u"Req", nxtInt32, 0, true);
    AddField(u"Auto", nxtAutoInc);
  }
  // A composite key under an index, as the tree has it.
  TnxCompKeyDescriptor& NewKey(const TnxKeyDescriptorClass* aClass = nullptr) {
    // Each index is named after the current index count, so repeated calls add separate indices.
    // aClass must be null or a composite key class for the static_cast to hold.
    TnxIndexDescriptor* index =
        indices->AddIndex(platform::Format(u"I%d", {indices->IndexCount()}), 0, idNone, u"", aClass);
    return static_cast<TnxCompKeyDescriptor&>(*index->KeyDescriptor());
  }
};

TEST_F(KeyTest, FixedKeysHaveFixedLengthsAndNoNulls) {
  // Expected lengths: 8 bytes for the Ref and Int64 keys and 28 for the blob-cache key.
  const std::pair<const TnxKeyDescriptorClass*, uint32_t> rows[] = {{&TnxRefKeyDescriptor::ClassInfo(), 8},
                                                                    {&TnxInt64KeyDescriptor::ClassInfo(), 8},
                                                                    {&TnxBlobCacheKeyDescriptor::ClassInfo(), 28}};
  for (auto [cls, len] : rows) {
    std::unique_ptr<TnxBaseKeyDescriptor> key = cls->Create(nullptr);
    EXPECT_EQ(key->KeyLen(), len);
    EXPECT_FALSE(key->CanContainNulls());
    // Round trip through a stream written for client version 47501: a new descriptor of the same
    // class, loaded from those bytes, must compare equal.
    const auto bytes = SavedBytes(*key, 47501);
    std::unique_ptr<TnxBaseKeyDescriptor> back = cls->Create(nullptr);
    LoadBytes(*back, bytes);
    EXPECT_TRUE(back->IsEqual(key.get()));
  }
}

TEST_F(KeyTest, KeyFieldLengthsWithOverrides) {
  struct Row {
    int32_t field, chars, bytes;
    int64_t length;
    int32_t keyChars;
  };
  // Columns are field, override chars, override bytes, expected KeyLength and expected KeyChars.
  // ShortString(20) takes 21 bytes, one more than its chars, and 5 chars give 6. A byte override
  // above that wins, so 10 gives 10. WideString takes (chars + 1) * 2, so 4 chars give 10.
  // NullString with 3 chars gives 4.
  const Row rows[] = {
      {0, 0, 0, 4, 0},    // Int32
      {1, 0, 0, 21, 20},  // ShortString(20)
      {1, 5, 0, 6, 5},
      {1, 5, 10, 10, 5},
      {1, 20, 0, 21, 20},  // not below the units: no override
      {1, 0, 30, 30, 20},  // bytes alone widen a narrow string
      {2, 4, 0, 10, 4},    // WideString(10)
      {2, 4, 50, 10, 4},   // bytes do not count for wide strings
      {3, 0, 5, 5, 0},     // ByteArray(12)
      {3, 0, 12, 12, 0},
      {4, 3, 0, 4, 3},     // NullString(20)
      {4, 0, 3, 21, 20},
  };
  TnxCompKeyDescriptor& key = NewKey();
  // Each row adds one key field, checks it and deletes it again, so the key is empty between rows.
  for (const Row& r : rows) {
    TnxKeyFieldDescriptor* kf = key.Add(r.field);
    kf->SetOverrideLengthChars(r.chars);
    kf->SetOverrideLengthBytes(r.bytes);
    EXPECT_EQ(kf->KeyLength(), r.length) << r.field << " " << r.chars << " " << r.bytes;
    EXPECT_EQ(kf->KeyChars(), r.keyChars) << r.field << " " << r.chars << " " << r.bytes;
    key.Delete(0);
  }
}

TEST_F(KeyTest, CompositeLengthCountsNullFlagsAndFollowsChanges) {
  TnxCompKeyDescriptor& key = NewKey();
  TnxCompKeyDescriptor& noNull = NewKey(&TnxNoNullCompKeyDescriptor::ClassInfo());
  for (TnxCompKeyDescriptor* k : {&key, &noNull}) {
    k->Add(u"Id");
    k->Add(u"name");
  }
  // Id takes 4 bytes and Name 21, plus one byte of null flags; the no-null class carries no flag
  // byte.
  EXPECT_EQ(key.KeyLen(), 4u + 21 + 1);
  EXPECT_EQ(noNull.KeyLen(), 4u + 21);
  // The cached length follows every change of a key field.
  key.ckdGetKeyField(1)->SetOverrideLengthChars(5);
  EXPECT_EQ(key.KeyLen(), 4u + 6 + 1);
  // Pointing the second key field at Id turns its 6 bytes into 4.
  key.ckdGetKeyField(1)->SetFieldNumber(0);
  EXPECT_EQ(key.KeyLen(), 4u + 4 + 1);
  key.Insert(0, u"Wide");
  // Wide(10) inserted at the front adds (10 + 1) * 2 = 22 bytes.
  EXPECT_EQ(key.KeyLen(), 22u + 4 + 4 + 1);
  // Five more Id fields make eight key fields, which still need only one flag byte.
  for (int i = 0; i < 5; ++i) key.Add(0);
  EXPECT_EQ(key.KeyLen(), 22u + 7 * 4 + 1);  // 8 key fields
  // The ninth key field needs a second flag byte, so there is one flag bit per key field and eight
  // bits per byte.
  key.Add(0);
  EXPECT_EQ(key.KeyLen(), 22u + 8 * 4 + 2);  // a second byte of flags
  key.Delete(0);
  // Deleting Wide leaves eight Int32 fields: 32 bytes plus one flag byte.
  EXPECT_EQ(key.KeyLen(), 8u * 4 + 1);
  key.Clear(false);
  // With no key fields the length is 0, not a lone flag byte.
  EXPECT_EQ(key.KeyLen(), 0u);
}

TEST_F(KeyTest, OverridesCompareWithTheirOwnProperty) {
  // Both overrides are set to 5, yet the chars getter still reads 5. Each setter compares against
  // its own property, so setting chars to 5 again counts as no change.
  TnxKeyFieldDescriptor* kf = NewKey().Add(1);
  kf->SetOverrideLengthBytes(5);
  kf->SetOverrideLengthChars(5);
  EXPECT_EQ(kf->OverrideLengthChars(), 5);
  root.ReadOnly = true;
  kf->SetOverrideLengthChars(5);  // unchanged: no read-only check
  // Only a real change reaches the read-only check.
  EXPECT_EQ(CodeOf<EnxDataDictionaryException>([&] { kf->SetOverrideLengthChars(6); }), nxeDictionaryReadOnly);
}

TEST_F(KeyTest, KeyFieldsFollowMovesAndRefuseRemovals) {
  TnxCompKeyDescriptor& key = NewKey();
  TnxKeyFieldDescriptor* on2 = key.Add(2);
  TnxKeyFieldDescriptor* on3 = key.Add(3);
  // Moving field 1 to position 3 shifts fields 2 and 3 down by one; the key fields track their
  // fields, not their positions.
  fields().MoveField(1, 3);
  EXPECT_EQ(on2->FieldNumber(), 1);
  EXPECT_EQ(on3->FieldNumber(), 2);
  const int32_t count = fields().FieldCount();
  // The expected message comes from throwing the same exception class, so the formatted text is
  // compared exactly. Wide is the field now at index 1, and its key field blocks the removal.
  EXPECT_EQ(MessageOf<EnxKeyFieldDescriptorException>([&] { fields().RemoveField(1); }),
            MessageOf<EnxKeyFieldDescriptorException>([] {
              throw EnxKeyFieldDescriptorException(
                  nxeObjectInUse, u"Cannot remove field %s because it is still referenced by an index", {u"Wide"});
            }));
  // A refused removal leaves the field count unchanged.
  EXPECT_EQ(fields().FieldCount(), count);
  // Field 0 (Id) has no key field, so it can be removed. on2 shifts down to 0 and still points at
  // Wide.
  fields().RemoveField(0);
  EXPECT_EQ(on2->FieldNumber(), 0);
  EXPECT_EQ(on2->Field()->Name(), u"Wide");
}

// A key field made for the field above it listens to nothing; once given a
// field number it must hear of that field's moves and removal.
TEST_F(KeyTest, RegistrationFollowsAFieldNumberSetLater) {
  TnxCompKeyDescriptor& key = NewKey();
  const int32_t before = fields().FieldChangeListenerCount();
  // While it keeps the parent-field number, the key field has no field and adds no listener.
  TnxKeyFieldDescriptor* kf = key.Add(nxKeyFieldOfParentField);
  EXPECT_EQ(fields().FieldChangeListenerCount(), before);
  EXPECT_EQ(kf->Field(), nullptr);
  // Field 4 adds exactly one listener registration.
  kf->SetFieldNumber(4);
  EXPECT_EQ(fields().FieldChangeListenerCount(), before + 1);
  fields().MoveField(4, 0);
  EXPECT_EQ(kf->FieldNumber(), 0);
  // While registered, removing the field it tracks is refused.
  EXPECT_EQ(CodeOf<EnxKeyFieldDescriptorException>([&] { fields().RemoveField(0); }), nxeObjectInUse);
  kf->SetFieldNumber(1);  // still one registration
  EXPECT_EQ(fields().FieldChangeListenerCount(), before + 1);
  // Going back to the parent-field number drops the registration. The field can then be removed,
  // and the key field's number stays as it is.
  kf->SetFieldNumber(nxKeyFieldOfParentField);
  EXPECT_EQ(fields().FieldChangeListenerCount(), before);
  fields().RemoveField(0);
  EXPECT_EQ(kf->FieldNumber(), nxKeyFieldOfParentField);
  key.Delete(0);
}

TEST_F(KeyTest, KeyFieldOfTheFieldAbove) {
  TnxFieldDescriptor* field = fields().FieldDescriptor(1);
  // Built directly from a field and the parent-field number, the key field uses that field (Name,
  // 21 bytes) and validates; with a null field, validation reports the number as the minimum
  // int32.
  TnxKeyFieldDescriptor kf(field, nxKeyFieldOfParentField);
  EXPECT_EQ(kf.Field(), field);
  EXPECT_EQ(kf.KeyLength(), 21);
  kf.CheckValid(false);
  TnxKeyFieldDescriptor loose(nullptr, nxKeyFieldOfParentField);
  EXPECT_TRUE(Contains(MessageOf<EnxKeyFieldDescriptorException>([&] { loose.CheckValid(false); }),
                       u"Invalid field number: -2147483648"));
}

TEST_F(KeyTest, ValidationRefusals) {
  TnxCompKeyDescriptor& key = NewKey();
  // An empty composite key fails first on its field count.
  EXPECT_TRUE(Contains(MessageOf<EnxCompKeyDescriptorException>([&] { key.CheckValid(false); }),
                       u"Composite key requires a minimum of one field"));
  // An unknown name leaves the field number at -1.
  key.Add(u"NoSuchField");
  EXPECT_TRUE(Contains(MessageOf<EnxKeyFieldDescriptorException>([&] { key.CheckValid(false); }),
                       u"Invalid field number: -1"));
  // 7 is past the seven fields numbered 0 to 6.
  key.ckdGetKeyField(0)->SetFieldNumber(7);
  EXPECT_EQ(CodeOf<EnxKeyFieldDescriptorException>([&] { key.CheckValid(false); }), nxeInvalidDescriptorNumber);
  key.ckdGetKeyField(0)->SetFieldNumber(0);
  key.CheckValid(false);

  TnxCompKeyDescriptor& noNull = NewKey(&TnxNoNullCompKeyDescriptor::ClassInfo());
  noNull.Add(u"Req");
  noNull.Add(u"Auto");
  // Req is required and Auto is accepted too, so the no-null key validates until Name, which is
  // not required, joins it.
  noNull.CheckValid(false);
  noNull.Add(u"Name");
  EXPECT_TRUE(Contains(MessageOf<EnxNoNullCompKeyDescriptorException>([&] { noNull.CheckValid(false); }),
                       u"Field \"Name\" is not marked as required"));
}

TEST_F(KeyTest, KeysLongerThanSixteenBitsAreRefused) {
  AddField(u"Big", nxtByteArray, 40000);
  TnxCompKeyDescriptor& key = NewKey();
  key.Add(u"Big");
  key.CheckValid(false);
  // Two Big fields of 40000 bytes plus one flag byte make 80001, which is over 65535; one Big
  // field alone passes.
  key.Add(u"Big");
  EXPECT_TRUE(Contains(MessageOf<EnxCompKeyDescriptorException>([&] { key.CheckValid(false); }),
                       u"Key length 80001 exceeds the maximum of 65535"));
  // A stream that carries such a key is refused as well.
  const auto bytes = SavedBytes(key, 47501);
  // Saving the oversized key still works, but loading the saved bytes into another key is refused.
  TnxCompKeyDescriptor& other = NewKey();
  EXPECT_EQ(CodeOf<EnxCompKeyDescriptorException>([&] { LoadBytes(other, bytes); }), nxeInvalidDescriptor);
}

TEST_F(KeyTest, NullsAndEquality) {
  TnxCompKeyDescriptor& key = NewKey();
  // Req alone cannot hold nulls. Adding Id, which is not required, lets the key hold nulls, until
  // Id's null behaviour filters them.
  TnxKeyFieldDescriptor* req = key.Add(u"Req");
  EXPECT_FALSE(key.CanContainNulls());
  TnxKeyFieldDescriptor* id = key.Add(u"Id");
  EXPECT_TRUE(key.CanContainNulls());
  id->SetNullBehaviour(nbFilterNull);
  EXPECT_FALSE(key.CanContainNulls());

  TnxCompKeyDescriptor& same = NewKey();
  same.Add(u"Req");
  same.Add(u"Id")->SetNullBehaviour(nbFilterNull);
  EXPECT_TRUE(key.IsEqual(&same));
  // Key field engine names compare in any case, but a different description or direction makes the
  // keys unequal.
  req->SetKeyFieldEngine(u"Engine");
  same.ckdGetKeyField(0)->SetKeyFieldEngine(u"ENGINE");
  EXPECT_TRUE(key.IsEqual(&same));
  same.ckdGetKeyField(0)->SetDesc(u"d");
  EXPECT_FALSE(key.IsEqual(&same));
  same.ckdGetKeyField(0)->SetDesc(u"");
  same.ckdGetKeyField(0)->SetAscend(false);
  EXPECT_FALSE(key.IsEqual(&same));
}

TEST_F(KeyTest, KeyFieldStreamsPerClientVersion) {
  TnxCompKeyDescriptor& key = NewKey();
  TnxKeyFieldDescriptor* kf = key.Add(u"Name");
  kf->SetDesc(u"desc");
  kf->SetAscend(false);
  // Version 2: description, engine, direction, locale part, overrides and
  // null behaviour.
  kf->SetOverrideLengthChars(5);
  kf->SetNullBehaviour(nbAsAscend);
  // The expected bytes are handwritten: an item header carrying kf's ID, version 2, the
  // description, an empty engine name, the ascend flag, and then the remaining values in the order
  // the comment above gives.
  const auto v2 = testing::Written([&](TnxWriter& w) {
    testing::WriteItemHeader(w, kf->ID());
    w.WriteInteger(int32_t{2});
    w.WriteString(u"desc");
    w.WriteString(u"");
    w.WriteBoolean(false);
    w.WriteInteger(int32_t{1});
    w.WriteBoolean(false);
    w.WriteInteger(int32_t{0});
    w.WriteInteger(int32_t{5});
    w.WriteString(u"nbAsAscend");
  });
  EXPECT_EQ(SavedBytes(*kf, 47501), v2);
  // The older client version 19999 is refused while an override length is set.
  EXPECT_EQ(CodeOf<EnxKeyFieldDescriptorException>([&] { SavedBytes(*kf, 19999); }), nxeIncompatibleVersion);
  kf->SetOverrideLengthChars(0);
  // With the override back at 0 the old layout is accepted, and the description and direction
  // survive the round trip.
  const auto v1 = SavedBytes(*kf, 19999);
  TnxKeyFieldDescriptor* back = key.Add(u"Name");
  LoadBytes(*back, v1);
  EXPECT_FALSE(back->Ascend());
  EXPECT_EQ(back->Desc(), u"desc");
  // A locale descriptor also cannot be written for 19999.
  kf->AddLocaleDescriptor();
  EXPECT_EQ(CodeOf<EnxKeyFieldDescriptorException>([&] { SavedBytes(*kf, 19999); }), nxeIncompatibleVersion);

  // A minimal key field stream with a chosen version number; version 3 is refused as incompatible.
  auto withVersion = [](int32_t version) {
    return testing::Written([&](TnxWriter& w) {
      testing::WriteItemHeader(w);
      w.WriteInteger(version);
      w.WriteString(u"");
      w.WriteString(u"");
      w.WriteBoolean(true);
    });
  };
  EXPECT_EQ(CodeOf<EnxKeyFieldDescriptorException>([&] { LoadBytes(*back, withVersion(3)); }), nxeIncompatibleStream);
}

TEST_F(KeyTest, ExtendedTextKeyFieldsKeepTheirLocaleForOldReaders) {
  TnxCompKeyDescriptor& key = NewKey();
  auto* ext = static_cast<TnxExtTextKeyFieldDescriptor*>(key.Add(u"Name", &TnxExtTextKeyFieldDescriptor::ClassInfo()));
  ext->SetIgnoreCase(true);
  TnxLocaleDescriptor* locale = ext->AddLocaleDescriptor();
  locale->SetLocale(1031);
  locale->SetIgnoreWidth(true);
  // The locale, its ignore-width flag and ignore-case survive both the old and the current
  // version; ignore-symbols stays off.
  for (uint32_t version : {19999u, 47501u}) {
    auto* back =
        static_cast<TnxExtTextKeyFieldDescriptor*>(key.Add(u"Name", &TnxExtTextKeyFieldDescriptor::ClassInfo()));
    LoadBytes(*back, SavedBytes(*ext, version));
    ASSERT_NE(back->LocaleDescriptor(), nullptr) << version;
    EXPECT_EQ(back->LocaleDescriptor()->Locale(), 1031u);
    EXPECT_TRUE(back->LocaleDescriptor()->IgnoreWidth());
    EXPECT_FALSE(back->LocaleDescriptor()->IgnoreSymbols());
    EXPECT_TRUE(back->IgnoreCase());
  }
  // An override storage code page does not fit the 19999 layout, so saving for it throws.
  locale->SetOverrideStorageCodepage(1252);
  EXPECT_EQ(CodeOf<EnxExtTextKeyFieldDescriptorException>([&] { SavedBytes(*ext, 19999); }), nxeIncompatibleVersion);
  ext->RemoveLocaleDescriptor();
  auto* back = static_cast<TnxExtTextKeyFieldDescriptor*>(key.Add(u"Name", &TnxExtTextKeyFieldDescriptor::ClassInfo()));
  // back starts with a locale; loading a stream without one clears it rather than keeping it.
  back->AddLocaleDescriptor();
  LoadBytes(*back, SavedBytes(*ext, 19999));
  EXPECT_EQ(back->LocaleDescriptor(), nullptr);
}

TEST_F(KeyTest, CompositeStreamsAndRefusals) {
  TnxCompKeyDescriptor& key = NewKey();
  key.Add(u"Id");
  static_cast<TnxTextKeyFieldDescriptor*>(key.Add(u"Name", &TnxTextKeyFieldDescriptor::ClassInfo()))
      ->SetIgnoreCase(true);
  // Both versions round-trip a key with a plain and a text key field, equal in content and in
  // cached length.
  for (uint32_t version : {19999u, 47501u}) {
    TnxCompKeyDescriptor& back = NewKey();
    LoadBytes(back, SavedBytes(key, version));
    ASSERT_EQ(back.KeyFieldCount(), 2);
    EXPECT_TRUE(back.IsEqual(&key));
    EXPECT_EQ(back.KeyLen(), key.KeyLen());
  }
  // Builds a composite key stream: an optional BKD block (version, filter flag), then the
  // composite part with one key field of the named class, whose own item is at version 1.
  auto stream = [](bool withBkd, int32_t bkdVersion, bool filter, std::u16string_view keyFieldClass) {
    return testing::Written([&](TnxWriter& w) {
      testing::WriteItemHeader(w);
      if (withBkd) {
        w.WriteIdent(u"BKD");
        w.WriteInteger(bkdVersion);
        w.WriteBoolean(filter);
      }
      w.WriteInteger(int32_t{1});
      w.WriteInteger(int32_t{1});
      w.WriteString(keyFieldClass);
      w.WriteInteger(int32_t{0});
      testing::WriteItemHeader(w);
      w.WriteInteger(int32_t{1});
      w.WriteString(u"");
      w.WriteString(u"");
      w.WriteBoolean(true);
    });
  };
  TnxCompKeyDescriptor& target = NewKey();
  // Without a BKD block the stream still loads.
  LoadBytes(target, stream(false, 0, false, u"TnxKeyFieldDescriptor"));
  EXPECT_EQ(target.KeyFieldCount(), 1);
  // BKD version 2 is refused.
  EXPECT_EQ(CodeOf<EnxBaseKeyDescriptorException>([&] { LoadBytes(NewKey(), stream(true, 2, false, u"TnxKeyFieldDescriptor")); }),
            nxeIncompatibleStream);
  // A filter flag followed by no filter stream: the next bytes are no filter.
  EXPECT_NE(CodeOf<EnxBaseKeyDescriptorException>([&] { LoadBytes(NewKey(), stream(true, 1, true, u"TnxKeyFieldDescriptor")); }),
            0u);
  // An unknown key field class is refused, with its name in the message.
  EXPECT_TRUE(Contains(MessageOf<EnxCompKeyDescriptorException>(
                           [&] { LoadBytes(NewKey(), stream(true, 1, false, u"TnxNoSuchKeyField")); }),
                       u"KeyFieldDescriptor class is not supported: TnxNoSuchKeyField"));
}

TEST_F(KeyTest, ReadOnlyRefusesChanges) {
  TnxCompKeyDescriptor& key = NewKey();
  key.Add(0);
  root.ReadOnly = true;
  // Each change is made under read-only and must throw; afterwards the single key field is still
  // there.
  const std::function<void()> changes[] = {
      [&] { key.Add(1); },
      [&] { key.Delete(0); },
      [&] { key.ckdGetKeyField(0)->SetFieldNumber(2); },
      [&] { key.ckdGetKeyField(0)->SetDesc(u"x"); },
  };
  for (const auto& change : changes) EXPECT_EQ(CodeOf<EnxDataDictionaryException>(change), nxeDictionaryReadOnly);
  EXPECT_EQ(key.KeyFieldCount(), 1);
  root.ReadOnly = false;
}

}  // namespace
}  // namespace revurov
