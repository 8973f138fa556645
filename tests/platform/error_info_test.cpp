// The error-information object and the calling thread's slot.
#include <gtest/gtest.h>

#include <thread>

#include "platform/rtl/error_info.h"

namespace revurov::platform {
namespace {

TEST(ErrorInfo, AnswersWhatWasSetAndDefaultsOtherwise) {
  // Setters go through created and getters through info; both refer to the same object.
  auto created = nxCreateErrorInfo();
  ASSERT_TRUE(created);
  auto info = Supports<IErrorInfo>(created);
  ASSERT_TRUE(info);
  TGUID g = nxGuid("{11111111-2222-3333-4444-555555555555}");
  std::u16string text = u"x";
  uint32_t context = 7;
  // Before any setter runs, each getter succeeds and overwrites the caller's value with its
  // default: GUID_NULL, an empty string or 0.
  EXPECT_EQ(info->GetGUID(g), S_OK);
  EXPECT_EQ(g, GUID_NULL);
  EXPECT_EQ(info->GetSource(text), S_OK);
  EXPECT_EQ(text, u"");
  EXPECT_EQ(info->GetHelpContext(context), S_OK);
  EXPECT_EQ(context, 0u);

  created->SetGUID(IErrorInfo::IID);
  created->SetSource(u"Quelle");
  created->SetDescription(u"Beschreibung");
  created->SetHelpFile(u"hilfe.chm");
  created->SetHelpContext(42);
  info->GetGUID(g);
  EXPECT_EQ(g, IErrorInfo::IID);
  info->GetDescription(text);
  EXPECT_EQ(text, u"Beschreibung");
  info->GetHelpFile(text);
  EXPECT_EQ(text, u"hilfe.chm");
  info->GetHelpContext(context);
  EXPECT_EQ(context, 42u);
  // none is first pointed at a live object so the test can see the call clear it.
  void* none = &text;
  EXPECT_EQ(info->QueryInterface(nxGuid("{99999999-2222-3333-4444-555555555555}"), &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
}

TEST(ErrorInfo, TheSlotIsPerThreadAndEmptiedByTaking) {
  TInterfacePtr<IErrorInfo> taken;
  // The calling thread's slot starts empty, which is reported as S_FALSE.
  EXPECT_EQ(nxGetErrorInfo(taken), S_FALSE);
  auto info = Supports<IErrorInfo>(nxCreateErrorInfo());
  nxSetErrorInfo(info);
  // A second thread sees its own empty slot, not the info set on this thread.
  std::thread([] {
    TInterfacePtr<IErrorInfo> other;
    EXPECT_EQ(nxGetErrorInfo(other), S_FALSE);
  }).join();
  EXPECT_EQ(nxGetErrorInfo(taken), S_OK);
  EXPECT_EQ(taken, info);
  // Taking the info empties the slot, so a second take gives S_FALSE and resets the pointer to
  // null.
  EXPECT_EQ(nxGetErrorInfo(taken), S_FALSE);
  EXPECT_FALSE(taken);
}

}  // namespace
}  // namespace revurov::platform
