// The library dataset's blob field classes over the test command
// handler's blobs: marks by name, marks set while loading, memo text in
// the engine field's storage and write-backs that report their failure.
#include <gtest/gtest.h>

#include "blob_dataset_fixture.h"
#include "client/dataset_blob_fields.h"

namespace revurov {
namespace {

class DatasetBlobFieldsTest : public testing::BlobDatasetFixture {};

TEST_F(DatasetBlobFieldsTest, EachBlobTypeGetsItsMarkableClass) {
  UseDocs({{1}});
  auto ds = Docs();
  ds->Open();
  EXPECT_NE(dynamic_cast<TnxBlobField*>(ds->FieldByName(u"Data")), nullptr);
  EXPECT_NE(dynamic_cast<TnxMemoField*>(ds->FieldByName(u"Memo")), nullptr);
  EXPECT_NE(dynamic_cast<TnxWideMemoField*>(ds->FieldByName(u"Wide")), nullptr);
  EXPECT_NE(dynamic_cast<TnxGraphicField*>(ds->FieldByName(u"Pic")), nullptr);
  ds->Close();
}

TEST_F(DatasetBlobFieldsTest, MarkedFollowsTheDatasetsMarksByName) {
  UseDocs({{1}});
  auto ds = Docs();
  ds->Open();
  auto* pic = dynamic_cast<TnxGraphicField*>(ds->FieldByName(u"Pic"));
  ASSERT_NE(pic, nullptr);
  EXPECT_FALSE(pic->Marked());
  pic->SetMarked(true);
  EXPECT_TRUE(ds->BlobMarked(*pic));
  ds->Close();
  ds->Open();
  EXPECT_TRUE(dynamic_cast<TnxGraphicField*>(ds->FieldByName(u"Pic"))->Marked());
  EXPECT_FALSE(dynamic_cast<TnxBlobField*>(ds->FieldByName(u"Data"))->Marked());
  dynamic_cast<TnxGraphicField*>(ds->FieldByName(u"Pic"))->SetMarked(false);
  EXPECT_FALSE(ds->BlobMarked(*ds->FieldByName(u"Pic")));
  ds->Close();
}

TEST_F(DatasetBlobFieldsTest, AMarkSetWhileLoadingTakesEffectWhenLoaded) {
  UseDocs({{1}});
  auto ds = Docs();
  ds->Open();
  auto* memo = dynamic_cast<TnxMemoField*>(ds->FieldByName(u"Memo"));
  ASSERT_NE(memo, nullptr);
  memo->BeginLoading();
  memo->SetMarked(true);
  EXPECT_TRUE(memo->Marked());
  EXPECT_FALSE(ds->BlobMarked(*memo));
  memo->EndLoading();
  EXPECT_TRUE(ds->BlobMarked(*memo));
  EXPECT_TRUE(memo->Marked());
  ds->Close();
}

TEST_F(DatasetBlobFieldsTest, AMemoReadsAndWritesTextInItsStorage) {
  // 0x88 is the euro sign in code page 1251.
  UseDocs({{1, 0, 300, 400}});
  SetBlob(300, "A\x88" "B");
  SetBlob(400, std::string("a\0b\0c\0d", 7));
  auto ds = Docs();
  ds->Open();
  auto* memo = dynamic_cast<TnxMemoField*>(ds->FieldByName(u"Memo"));
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->CodePage(), 1251);
  for (bool transliterate : {false, true}) {
    SCOPED_TRACE(transliterate);
    memo->SetTransliterate(transliterate);
    EXPECT_EQ(memo->AsString(), u"A\u20ACB");
    EXPECT_EQ(memo->Transliterate(), transliterate);
  }
  EXPECT_EQ(memo->AsVariant().AsString(), u"A\u20ACB");
  // Seven bytes of a wide memo are three whole characters.
  EXPECT_EQ(ds->FieldByName(u"Wide")->AsString(), u"abc");

  ds->Edit();
  memo->SetAsString(u"x\u20AC");
  EXPECT_EQ(Blob(NrOf(*ds, u"Memo")), "x\x88");
  memo->SetValue(platform::TnxVariant::FromString(u"\u20AC"));
  EXPECT_EQ(Blob(NrOf(*ds, u"Memo")), "\x88");
  memo->SetAsString(u"");
  EXPECT_TRUE(memo->IsNull());
  EXPECT_TRUE(memo->AsVariant().IsNull());
  ds->Cancel();
  ds->Close();
}

TEST_F(DatasetBlobFieldsTest, AFailedWriteBackIsRaised) {
  // The record names a blob the server does not have: emptying it fails.
  UseDocs({{1, 555}});
  auto ds = Docs(nxDataSetOption(dsoCachedBlobStreams));
  ds->Open();
  ds->Edit();
  EXPECT_EQ(CodeOf([&] { ds->FieldByName(u"Data")->SetAsBytes({}); }), nxeInvalidBlobHandle);
  // The stream is gone all the same: the edit can end.
  EXPECT_EQ(CodeOf([&] { ds->Cancel(); }), 0u);
  ds->Close();
}

}  // namespace
}  // namespace revurov
