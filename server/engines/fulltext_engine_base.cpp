/*
 * Finds and builds the fulltext table and cursor engines of a table by class name.
 * nxReplaceEngineWord turns one class name into the name of its partner class, and the CreateFor
 * functions look that name up in their family's registry and call its Create function. A table
 * without a fulltext descriptor, or a null table engine, gives null instead of an error.
 */
#include "server/engines/fulltext_engine_base.h"

#include "dictionary/descriptors/fulltext_descriptors.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "platform/rtl/text.h"

namespace revurov {

constinit TnxClassRegistry nxFulltextTableEngines;
constinit TnxClassRegistry nxFulltextCursorEngines;

namespace {

constexpr std::u16string_view kFulltextWord = u"Fulltext";

}  // namespace

// Scans from left to right and replaces non-overlapping matches with aTo exactly as given. For
// example, "TnxFulltextTableEngine" with "tableengine" and "CursorEngine" gives
// "TnxFulltextCursorEngine". An empty aFrom copies aName unchanged.
std::u16string nxReplaceEngineWord(std::u16string_view aName, std::u16string_view aFrom, std::u16string_view aTo) {
  std::u16string result;
  // The reserve is only a capacity hint; the result still grows when aTo is longer and appears
  // more than once.
  result.reserve(aName.size() + aTo.size());
  size_t i = 0;
  while (i < aName.size()) {
    // The size check keeps substr inside aName near its end, where fewer than aFrom.size()
    // characters remain.
    if (!aFrom.empty() && aName.size() - i >= aFrom.size() &&
        platform::AsciiSameText(aName.substr(i, aFrom.size()), aFrom)) {
      result += aTo;
      i += aFrom.size();
    } else {
      result += aName[i++];
    }
  }
  return result;
}

std::unique_ptr<TnxBaseFulltextTableEngine> TnxBaseFulltextTableEngine::CreateFor(
    TnxBaseTableDescriptor& aDictionary, const TnxBlockAccessList& aFiles, TnxBaseIndicesEngine* aMainIndicesEngine,
    TnxBaseTransaction* aTrans) {
  TnxFulltextDescriptor* descriptor = nxGetFulltextDescriptor(aDictionary);
  // A table with no fulltext descriptor has no fulltext engine; this is null and not an error.
  if (!descriptor) return nullptr;
  return CreateFor(*descriptor, aFiles, aMainIndicesEngine, aTrans);
}

std::unique_ptr<TnxBaseFulltextTableEngine> TnxBaseFulltextTableEngine::CreateFor(
    TnxFulltextDescriptor& aDescriptor, const TnxBlockAccessList& aFiles, TnxBaseIndicesEngine* aMainIndicesEngine,
    TnxBaseTransaction* aTrans) {
  // The descriptor's class name gives the engine class, with every "Descriptor" replaced by
  // "TableEngine".
  const std::u16string name = nxReplaceEngineWord(aDescriptor.ClassName(), u"Descriptor", u"TableEngine");
  const auto* engineClass = nxFindClassAs<TnxFulltextTableEngineClass>(ClassInfo(), name);
  if (!engineClass || !engineClass->Create)
    nxRaiseUnknownEngine<EnxBaseFulltextTableEngineException>(kFulltextWord, name);
  return engineClass->Create(aDescriptor, aFiles, aMainIndicesEngine, aTrans);
}

std::unique_ptr<TnxBaseFulltextCursorEngine> TnxBaseFulltextCursorEngine::CreateFor(
    TnxBaseFulltextTableEngine* aTableEngine, TnxAbstractCursor* aCursor) {
  // A null table engine means the table has no fulltext engine, so the cursor gets none either.
  if (!aTableEngine) return nullptr;
  const std::u16string name = nxReplaceEngineWord(aTableEngine->ClassName(), u"TableEngine", u"CursorEngine");
  const auto* engineClass = nxFindClassAs<TnxFulltextCursorEngineClass>(ClassInfo(), name);
  if (!engineClass || !engineClass->Create)
    nxRaiseUnknownEngine<EnxBaseFulltextCursorEngineException>(kFulltextWord, name);
  return engineClass->Create(*aTableEngine, aCursor);
}

}  // namespace revurov
