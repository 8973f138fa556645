/*
 * Tests the field definition list: names unique without regard to case, and the error texts for
 * duplicate, empty or unknown names and bad indices. It also tests Update, which fills through a
 * callback only until a definition changes, and CreateField, which maps each supported type to its
 * field class and carries size, precision, required and attribute flags. The last test covers the
 * field type name table. Errors start with the owning dataset's name, as in "Orders: ".
 */
#include "client/dataset_base/field_defs.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/dataset_base/db_errors.h"
#include "client/dataset_base/field_classes.h"
#include "support/concat.h"
#include "support/field_buffer_dataset.h"

namespace revurov {
namespace {

using testing::TFieldBufferDataSet;

// Returns the EDatabaseError's message, or a marker text, so that a missing exception fails the
// comparison.
std::u16string FieldDefsErrorText(const std::function<void()>& aAction) {
  try {
    aAction();
  } catch (const EDatabaseError& e) {
    return e.Message();
  }
  return u"<no EDatabaseError>";
}

// Lookups ignore case, FieldNo counts from 1 and IndexOf from 0, so City, the second definition,
// has index 1; with two definitions, Items(2) is out of range.
TEST(FieldDefs, NamesAreUniqueWithoutCase) {
  TFieldBufferDataSet ds(u"Orders");
  TFieldDefs defs(&ds);
  defs.Add(u"Name", ftString, 20, true);
  EXPECT_EQ(defs.Find(u"NAME")->Size(), 20);
  EXPECT_TRUE(defs.Find(u"name")->Required());
  EXPECT_EQ(defs.Find(u"name")->FieldNo(), 1);
  EXPECT_EQ(FieldDefsErrorText([&] { defs.Add(u"NAME", ftInteger); }), u"Orders: Doppelter Feldname 'NAME'");
  EXPECT_EQ(FieldDefsErrorText([&] { defs.Add(u"", ftInteger); }), u"Orders: Feldname fehlt");
  EXPECT_EQ(FieldDefsErrorText([&] { defs.Find(u"City"); }), u"Orders: Das Feld 'City' wurde nicht gefunden");
  TFieldDef* second = defs.AddFieldDef();
  EXPECT_EQ(FieldDefsErrorText([&] { second->SetName(u"name"); }), u"Orders: Doppelter Feldname 'name'");
  second->SetName(u"City");
  EXPECT_EQ(defs.IndexOf(u"CITY"), 1);
  EXPECT_EQ(FieldDefsErrorText([&] { defs.Items(2); }), u"Orders: Feldindex au\u00DFerhalb des g\u00FCltigen Bereichs");
}

// The callback clears before adding, so running it again does not raise a duplicate name. SetSize
// marks the list as not updated, so the next Update calls the callback a second time.
TEST(FieldDefs, UpdateFillsThroughTheHookOnceUntilAChange) {
  int calls = 0;
  TFieldDefs defs(nullptr, [&](TFieldDefs& aDefs) {
    ++calls;
    aDefs.Clear();
    aDefs.Add(u"Id", ftInteger);
  });
  defs.Update();
  defs.Update();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(defs.Updated());
  defs.Items(0)->SetSize(0);
  EXPECT_FALSE(defs.Updated());
  defs.Update();
  EXPECT_EQ(calls, 2);
}

TEST(FieldDefs, CreateFieldMakesTheTypesClass) {
  struct Case {
    TFieldType type;
    int32_t size;
    std::u16string_view className;
  };
  const Case cases[] = {
      {ftString, 10, u"TStringField"},     {ftFixedChar, 10, u"TStringField"},
      {ftWideString, 10, u"TWideStringField"}, {ftSmallint, 0, u"TSmallintField"},
      {ftInteger, 0, u"TIntegerField"},    {ftWord, 0, u"TWordField"},
      {ftBoolean, 0, u"TBooleanField"},    {ftFloat, 0, u"TFloatField"},
      {ftCurrency, 0, u"TCurrencyField"},  {ftBCD, 4, u"TBCDField"},
      {ftDate, 0, u"TDateField"},          {ftTime, 0, u"TTimeField"},
      {ftDateTime, 0, u"TDateTimeField"},  {ftBytes, 8, u"TBytesField"},
      {ftVarBytes, 8, u"TVarBytesField"},  {ftAutoInc, 0, u"TAutoIncField"},
      {ftBlob, 0, u"TBlobField"},          {ftMemo, 0, u"TMemoField"},
      {ftGraphic, 0, u"TGraphicField"},    {ftTypedBinary, 0, u"TBlobField"},
      {ftLargeint, 0, u"TLargeintField"},  {ftVariant, 0, u"TVariantField"},
      {ftGuid, 38, u"TGuidField"},         {ftFMTBcd, 2, u"TFMTBCDField"},
      {ftWideMemo, 0, u"TWideMemoField"},  {ftLongWord, 0, u"TLongWordField"},
      {ftShortint, 0, u"TShortintField"},  {ftByte, 0, u"TByteField"},
      {ftExtended, 0, u"TExtendedField"},
  };
  TFieldBufferDataSet ds;
  TFieldDefs defs(&ds);
  // Each definition is named after its type, which keeps names unique; the size is checked only
  // where the case gives one.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FieldTypeName(c.type).begin(), FieldTypeName(c.type).end()));
    TFieldDef* def = defs.Add(FieldTypeName(c.type), c.type, c.size);
    TField* f = def->CreateField(&ds, &ds);
    EXPECT_EQ(f->ClassName(), c.className);
    EXPECT_EQ(f->DataType(), c.type);
    EXPECT_EQ(ds.GetFields().FieldByName(FieldTypeName(c.type)), f);
    if (c.size) {
      EXPECT_EQ(f->Size(), c.size);
    }
  }
}

// Required, precision 18 and size 2 carry over. faReadonly makes the field ReadOnly, faHiddenCol
// hides it, and the internal calc flag gives fkInternalCalc.
TEST(FieldDefs, CreateFieldCarriesAttributesAndRefusesTypesWithoutAClass) {
  TFieldBufferDataSet ds(u"Orders");
  TFieldDefs defs(&ds);
  TFieldDef* def = defs.Add(u"Total", ftBCD, 2, true);
  def->SetPrecision(18);
  def->SetAttributes(def->Attributes() | faReadonly | faHiddenCol);
  def->SetInternalCalcField(true);
  auto* f = static_cast<TBCDField*>(def->CreateField(&ds, &ds));
  EXPECT_EQ(f->Precision(), 18);
  EXPECT_EQ(f->Size(), 2);
  EXPECT_TRUE(f->Required());
  EXPECT_TRUE(f->ReadOnly());
  EXPECT_FALSE(f->Visible());
  EXPECT_EQ(f->FieldKind(), fkInternalCalc);
  EXPECT_EQ(f->FieldNo(), 1);
  // Types without a field class raise an error naming the field and the type, and add no field, so
  // only Total remains.
  for (TFieldType t : {ftADT, ftArray, ftReference, ftDataSet, ftTimeStamp, ftSingle, ftUnknown}) {
    TFieldDef* other = defs.AddFieldDef();
    other->SetName(testing::Concat({u"F", FieldTypeName(t)}));
    other->SetDataType(t);
    EXPECT_EQ(FieldDefsErrorText([&] { other->CreateField(&ds, &ds); }),
              u"Orders: Feld 'F" + std::u16string(FieldTypeName(t)) + u"' hat den nicht unterst\u00FCtzten Typ " +
                  std::u16string(FieldTypeName(t)));
  }
  EXPECT_EQ(ds.GetFields().Count(), 1);
}

// There are 52 types, and a value outside the table, such as 200, gets the name "ftUnknown".
TEST(FieldTypes, HaveTheirEnumerationNames) {
  EXPECT_EQ(kFieldTypeCount, 52);
  EXPECT_EQ(FieldTypeName(ftVariant), u"ftVariant");
  EXPECT_EQ(FieldTypeName(ftSingle), u"ftSingle");
  EXPECT_EQ(FieldTypeName(ftFMTBcd), u"ftFMTBcd");
  EXPECT_EQ(FieldTypeName(static_cast<TFieldType>(200)), u"ftUnknown");
}

}  // namespace
}  // namespace revurov
