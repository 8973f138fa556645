// The dataset's filters and searches: filter texts and OnFilterRecord handed
// to the engine cursor, the finds, Locate and Lookup over the same filters.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/database_error.h"
#include "client/dataset.h"
#include "client/dataset_scopes.h"
#include "dictionary/filters/filter_engines.h"
#include "dictionary/filters/simple_expression_filter.h"
#include "dictionary/filters/sql_filter.h"
#include "engine/abstract_cursor.h"
#include "engine/remote/remote_cursor.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/strings/utils_locale.h"

namespace revurov {

namespace {

// The built-in simple-expression factory, used when neither the dataset nor the process sets one.
// It passes on the parsed expression bytes, the filter text and the code page.
std::unique_ptr<TnxBaseSimpleExpressionFilterDescriptor> NewSimpleExpressionFilter(std::vector<uint8_t> aExpression,
                                                                                  std::u16string aFilterText,
                                                                                  int32_t aCodePage) {
  return std::make_unique<TnxSimpleExpressionFilterDescriptor>(std::move(aExpression), std::move(aFilterText),
                                                               aCodePage);
}

// The built-in SQL factory, which keeps the WHERE text as given.
std::unique_ptr<TnxBaseSqlFilterDescriptor> NewSqlFilter(std::u16string aSqlText) {
  return std::make_unique<TnxSqlFilterDescriptor>(std::move(aSqlText));
}

// Set at start-up before datasets open; read by the opening thread.
TnxSimpleExpressionFilterClass gDefaultSimpleExpressionFilterClass = nullptr;
// A null here lets the lookup fall through to the built-in factory.
TnxSqlFilterClass gDefaultSqlFilterClass = nullptr;

// The mask of chain options that TCursorOptionsScope may change during a filter action. Callers
// set at most one of the two, chosen by dsFilterResyncDoesFirst.
constexpr TnxAbstractCursorOptions kFilterChainOptions =
    nxCursorOption(acoFilterActionFollowedByFirst) | nxCursorOption(acoFilterActionFollowedBySync);

// Extra Locate attempts after a record vanished between find and read: retries runs from 0 to 100,
// so at most 101 attempts.
constexpr int kLocateRetries = 100;

// Raised both for an unknown filter type and for a factory that returns no descriptor.
[[noreturn]] void RaiseFilterTypeNotSupported(const TnxDataset* aDataSet) {
  throw EnxDatabaseError(aDataSet, nxeCapabilityNotSupported, u"FilterType not supported");
}

}  // namespace

// Affects datasets whose own class is null, the next time they build a descriptor.
void nxSetDefaultSimpleExpressionFilterClass(TnxSimpleExpressionFilterClass aClass) noexcept {
  gDefaultSimpleExpressionFilterClass = aClass;
}

void nxSetDefaultSqlFilterClass(TnxSqlFilterClass aClass) noexcept { gDefaultSqlFilterClass = aClass; }

// Lookup order is the dataset's class, then the process default, then the built-in factory; the
// built-in one is never null.
TnxSimpleExpressionFilterClass TnxDataset::GetSimpleExpressionFilterDescriptorClass() {
  if (dsSimpleExpressionFilterClass) return dsSimpleExpressionFilterClass;
  if (gDefaultSimpleExpressionFilterClass) return gDefaultSimpleExpressionFilterClass;
  return &NewSimpleExpressionFilter;
}

TnxSqlFilterClass TnxDataset::GetSqlFilterDescriptorClass() {
  if (dsSqlFilterClass) return dsSqlFilterClass;
  if (gDefaultSqlFilterClass) return gDefaultSqlFilterClass;
  return &NewSqlFilter;
}

// ---- installing ----

void TnxDataset::InstallExpressionFilter(TnxFilterType aType, const std::u16string& aText, TFilterOptions aOptions,
                                         bool aActivate) {
  // Parsed before the old filter goes: a text that does not parse leaves
  // the dataset filtered as it was.
  std::unique_ptr<TnxBaseFilterDescriptor> descriptor;
  // An empty text builds no descriptor, which below means removing the expression filter.
  if (!aText.empty()) {
    if (aType == ftSimple) {
      if (TnxSimpleExpressionFilterClass make = GetSimpleExpressionFilterDescriptorClass())
        descriptor = make(FilterExpression(aText, aOptions), aText, nxThreadAnsiCodePage());
    } else if (aType == ftSqlWhere) {
      if (TnxSqlFilterClass make = GetSqlFilterDescriptorClass()) descriptor = make(aText);
    }
    // Raised before the cursor is touched, so the current filter stays installed.
    if (!descriptor) RaiseFilterTypeNotSupported(this);
  }
  // A descendant that lays out records without an engine cursor has
  // nothing to filter.
  if (!dsAbstractCursor) return;
  // With client message reduction and a new descriptor, the old filter is replaced in one call.
  // Otherwise it is removed first. The ID is zeroed before the remove, so a failed remove leaves
  // no stale ID behind.
  if (dsExprFilter != 0 && (!ClientMessageReduction() || !descriptor)) {
    const TnxFilterID old = dsExprFilter;
    dsExprFilter = 0;
    Check(dsAbstractCursor->FilterRemove(old));
  }
  if (!descriptor) return;
  // FilterAddCustom writes the new filter's ID into dsExprFilter.
  if (dsExprFilter != 0)
    Check(dsAbstractCursor->FilterReplaceCustom(descriptor.get(), dsExprFilter, aActivate, true));
  else
    Check(dsAbstractCursor->FilterAddCustom(descriptor.get(), dsExprFilter, aActivate));
}

// Any existing callback filter is always removed; a new one is added only when a handler is set,
// and its ID lands in dsFuncFilter.
void TnxDataset::InstallCallbackFilter(bool aHandler, bool aActivate) {
  if (!dsAbstractCursor) return;
  if (dsFuncFilter != 0) {
    const TnxFilterID old = dsFuncFilter;
    dsFuncFilter = 0;
    Check(dsAbstractCursor->FilterRemove(old));
  }
  if (aHandler)
    Check(dsAbstractCursor->FilterAddCallback(this, &TnxDataset::FilterRecordCallback, dsFuncFilter, aActivate));
}

// The engine calls back with the cookie given as this to FilterAddCallback.
bool TnxDataset::FilterRecordCallback(void* aCookie, const uint8_t* aRecord) {
  return static_cast<TnxDataset*>(aCookie)->FilterRecord(aRecord);
}

bool TnxDataset::FilterRecord(const uint8_t* aRecord) {
  // For the handler's duration the dataset is in dsFilter state and dsRecordToFilter points at the
  // engine's record. The pointer is cleared on exit even if the handler throws.
  TDataSetTempState filtering(*this, dsFilter);
  // Field reads come from the engine's record; they never write to it.
  dsRecordToFilter = const_cast<TRecordBuffer>(aRecord);
  TOnExit forget{[this] { dsRecordToFilter = nullptr; }};
  bool accept = true;
  // Without a handler every record is accepted.
  if (OnFilterRecord()) OnFilterRecord()(*this, accept);
  return accept;
}

void TnxDataset::InstallFiltersOnOpen() {
  if (!dsAbstractCursor) return;
  const bool reduction = ClientMessageReduction();
  // The timeout is sent only when it differs from 500 and reduction is off.
  if (dsFilterTimeout != 500 && !reduction) Check(dsAbstractCursor->FilterSetTimeout(dsFilterTimeout));
  // With reduction, filters are added already active. Without it, they are added inactive and
  // activated by separate calls below.
  const bool activateNow = Filtered() && reduction;
  InstallExpressionFilter(dsFilterType, Filter(), FilterOptions(), activateNow);
  InstallCallbackFilter(static_cast<bool>(OnFilterRecord()), activateNow);
  if (Filtered() && !reduction) ActivateFilters();
}

// Only installed filters, those with non-zero IDs, are activated; the same holds for deactivation
// below.
void TnxDataset::ActivateFilters() {
  if (!dsAbstractCursor) return;
  if (dsExprFilter != 0) Check(dsAbstractCursor->FilterActivate(dsExprFilter));
  if (dsFuncFilter != 0) Check(dsAbstractCursor->FilterActivate(dsFuncFilter));
}

void TnxDataset::DeactivateFilters() {
  if (!dsAbstractCursor) return;
  if (dsExprFilter != 0) Check(dsAbstractCursor->FilterDeactivate(dsExprFilter));
  if (dsFuncFilter != 0) Check(dsAbstractCursor->FilterDeactivate(dsFuncFilter));
}

bool TnxDataset::DoServerFilterTimeout() {
  bool cancel = false;
  // The handler may set cancel; with no handler the server filter is not cancelled.
  if (dsOnServerFilterTimeout) dsOnServerFilterTimeout(*this, cancel);
  return cancel;
}

void TnxDataset::SetFilterTimeout(uint32_t aValue) {
  dsFilterTimeout = aValue;
  // While inactive the value is only stored; InstallFiltersOnOpen sends it when the dataset opens.
  if (Active() && dsAbstractCursor) Check(dsAbstractCursor->FilterSetTimeout(aValue));
}

// ---- changing ----

void TnxDataset::ResyncAfterFilterChange(bool aChained) {
  // With dsFilterResync off, the dataset keeps its position after a filter change.
  if (!dsFilterResync) return;
  if (!dsFilterResyncDoesFirst) {
    Resync(0);
    return;
  }
  // The engine read the first record with the filter change: its reply
  // waits, and a positioning now would leave a stale one behind.
  auto* remote = dynamic_cast<TnxRemoteCursor*>(dsAbstractCursor.get());
  // The flag is set only for a remote cursor that still awaits multi-part replies. It is cleared
  // after First whether or not First throws.
  dsFilterChainPositioned = aChained && remote && remote->ExpectedMultiPartReplies() != 0;
  TOnExit clear{[this] { dsFilterChainPositioned = false; }};
  First();
}

void TnxDataset::ChangeFilter(TnxFilterType aType, std::u16string aText, TFilterOptions aOptions) {
  // Nothing happens when type, text and options are all unchanged; any type but the two supported
  // ones raises before any state changes.
  if (aType == dsFilterType && aText == Filter() && aOptions == FilterOptions()) return;
  if (aType != ftSimple && aType != ftSqlWhere) RaiseFilterTypeNotSupported(this);
  CheckBiDirectional();
  bool chained = false;
  if (Active()) {
    CheckBrowseMode();
    AfterCloseCursor();
    const bool reduction = ClientMessageReduction();
    TnxAbstractCursorOptions chain = 0;
    // A chain is requested only when the dataset is filtered, reduction is on and resync is
    // wanted; it asks the engine to follow the change with First or with Sync.
    if (Filtered() && reduction && dsFilterResync)
      chain = nxCursorOption(dsFilterResyncDoesFirst ? acoFilterActionFollowedByFirst
                                                     : acoFilterActionFollowedBySync);
    try {
      // The scope applies the chain option only for the install call.
      TCursorOptionsScope scope(dsAbstractCursor.get(), chain, kFilterChainOptions);
      InstallExpressionFilter(aType, aText, aOptions, Filtered() && reduction);
    } catch (...) {
      // The engine may have dropped the old filter before it refused the
      // new one: the dataset goes on filtering as it did.
      if (dsExprFilter == 0 && !Filter().empty()) {
        try {
          InstallExpressionFilter(dsFilterType, Filter(), FilterOptions(), Filtered());
        } catch (...) {
        }
      }
      throw;
    }
    // The type is recorded only after the install succeeds; the text and options follow below.
    dsFilterType = aType;
    // Without reduction the new filter was added inactive and needs this separate activation.
    if (Filtered() && !reduction && dsExprFilter != 0) Check(dsAbstractCursor->FilterActivate(dsExprFilter));
    chained = chain != 0;
  } else {
    dsFilterType = aType;
  }
  // The base setters are called directly; this class's overrides would loop back into
  // ChangeFilter.
  TDataSet::SetFilterText(std::move(aText));
  TDataSet::SetFilterOptions(aOptions);
  if (Active() && Filtered()) ResyncAfterFilterChange(chained);
}

// Each of these setters goes through ChangeFilter with the other two settings unchanged.
void TnxDataset::SetFilterType(TnxFilterType aValue) { ChangeFilter(aValue, Filter(), FilterOptions()); }

void TnxDataset::SetFilterText(std::u16string aValue) {
  ChangeFilter(dsFilterType, std::move(aValue), FilterOptions());
}

void TnxDataset::SetFilterOptions(TFilterOptions aValue) { ChangeFilter(dsFilterType, Filter(), aValue); }

void TnxDataset::SetFiltered(bool aValue) {
  // While inactive only the flag is stored; InstallFiltersOnOpen activates the filters on open.
  if (!Active()) {
    TDataSet::SetFiltered(aValue);
    return;
  }
  CheckBiDirectional();
  CheckBrowseMode();
  bool chained = false;
  if (aValue != Filtered()) {
    AfterCloseCursor();
    const bool reduction = ClientMessageReduction();
    TnxAbstractCursorOptions chain = 0;
    if (dsFilterResync) {
      if (!reduction) {
        // Without reduction, and when resync goes to the first record, the cursor is set to the
        // begin before the toggle, or to the end when dsFlipOrder is set.
        if (dsFilterResyncDoesFirst && dsAbstractCursor) {
          CursorPosChanged();
          Check(dsFlipOrder ? dsAbstractCursor->SetToEnd() : dsAbstractCursor->SetToBegin());
        }
      } else if (!IsUniDirectional()) {
        chain = nxCursorOption(dsFilterResyncDoesFirst ? acoFilterActionFollowedByFirst
                                                     : acoFilterActionFollowedBySync);
      }
    }
    {
      TCursorOptionsScope scope(dsAbstractCursor.get(), chain, kFilterChainOptions);
      if (aValue)
        ActivateFilters();
      else
        DeactivateFilters();
    }
    chained = chain != 0;
    TDataSet::SetFiltered(aValue);
  }
  // Runs even when the flag was unchanged, after the browse-mode check.
  ResyncAfterFilterChange(chained);
}

void TnxDataset::SetOnFilterRecord(TFilterRecordEvent aValue) {
  // Handlers cannot be compared; only "none again" is known to be the same.
  if (!aValue && !OnFilterRecord()) return;
  if (Active()) {
    CheckBiDirectional();
    CheckBrowseMode();
    AfterCloseCursor();
    const bool reduction = ClientMessageReduction();
    // The callback filter is installed for the new handler before the base class stores it.
    InstallCallbackFilter(static_cast<bool>(aValue), Filtered() && reduction);
    if (Filtered() && !reduction && dsFuncFilter != 0) Check(dsAbstractCursor->FilterActivate(dsFuncFilter));
  }
  TDataSet::SetOnFilterRecord(std::move(aValue));
  if (Active() && Filtered()) ResyncAfterFilterChange(false);
}

// ---- searching ----

bool TnxDataset::FindRecord(bool aRestart, bool aGoForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  TOnExit endScroll{[this] { dsInsideScroll = false; }};
  SetFound(false);
  // A write-only dataset or one without a cursor reports no match and skips DoAfterScroll.
  if (dsInternalWriteOnly || !dsAbstractCursor) return false;
  const bool reduction = ClientMessageReduction();
  // With reduction, a restarted search skips UpdateCursorPos because SetToBegin or SetToEnd
  // positions the cursor anyway.
  if (!reduction || !aRestart) UpdateCursorPos();
  CursorPosChanged();
  // A search obeys the filter even while the dataset shows all records.
  const bool activate = !Filtered();
  if (activate) ActivateFilters();
  // With reduction, positioning calls ask the engine to return the record in the same reply;
  // restore removes the option again.
  if (reduction) dsAbstractCursor->AddCursorOption(acoSetToBookmarkFollowedByRecordGet);
  auto restore = [this, activate, reduction] {
    if (reduction) dsAbstractCursor->RemoveCursorOption(acoSetToBookmarkFollowedByRecordGet);
    if (activate) DeactivateFilters();
  };
  uint32_t result = 0;
  try {
    // dsFlipOrder inverts the direction: with aGoForward true and the order flipped, the search
    // starts at the end and reads prior records.
    if (aGoForward != dsFlipOrder) {
      if (aRestart) {
        if (reduction) dsAbstractCursor->AddCursorOption(acoSetToBeginFollowedByRecordGetNext);
        Check(dsAbstractCursor->SetToBegin());
      }
      result = CursorGetRecord(false, nxltNoLock, nullptr);
    } else {
      if (aRestart) {
        if (reduction) dsAbstractCursor->AddCursorOption(acoSetToEndFollowedByRecordGetPrior);
        Check(dsAbstractCursor->SetToEnd());
      }
      result = CursorGetRecord(true, nxltNoLock, nullptr);
    }
  } catch (...) {
    // The search's own failure counts, not a later one of the restore.
    try {
      // Errors from restore are swallowed so the search's own exception propagates.
      restore();
    } catch (...) {
    }
    throw;
  }
  restore();
  // Reaching either end of the table is a plain miss, reported after the filters are restored.
  if (result == nxeAtBeginningOfTable || result == nxeAtEndOfTable) return false;
  Check(result);
  // A hit centres the dataset on the found record, then sets Found and runs DoAfterScroll.
  Resync(rmExact | rmCenter);
  SetFound(true);
  DoAfterScroll();
  return true;
}

bool TnxDataset::LocateRecord(std::u16string_view aKeyFields, const std::vector<platform::TnxVariant>& aKeyValues,
                              bool aSyncCursor, TLocateOptions aOptions) {
  CheckBrowseMode();
  CursorPosChanged();
  if (dsInternalWriteOnly || !dsAbstractCursor) return false;
  // Locate and Lookup always build a simple-expression descriptor with empty text, whatever
  // FilterType says.
  TnxSimpleExpressionFilterClass make = GetSimpleExpressionFilterDescriptorClass();
  std::unique_ptr<TnxBaseSimpleExpressionFilterDescriptor> descriptor;
  if (make) descriptor = make(LocateExpression(aKeyFields, aKeyValues, aOptions), u"", nxThreadAnsiCodePage());
  if (!descriptor) RaiseFilterTypeNotSupported(this);
  // The search runs forward unless dsFlipOrder is set.
  uint32_t result = dsAbstractCursor->SetToFilter(descriptor.get(), nullptr, !dsFlipOrder);
  // When the cursor is not synced, as for Lookup, the record is read into the spare buffer at
  // index FRecordCount.
  if (result == 0 && !aSyncCursor)
    result = dsAbstractCursor->RecordGet(nxltNoLock, FBuffers[static_cast<size_t>(FRecordCount)]);
  // Not-found codes give false; any other error raises through Check.
  if (result == nxeNoCurrentRecord || result == nxeRecordNotFound) return false;
  Check(result);
  return true;
}

bool TnxDataset::Locate(std::u16string_view aKeyFields, const std::vector<platform::TnxVariant>& aKeyValues,
                        TLocateOptions aOptions) {
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  TOnExit endScroll{[this] { dsInsideScroll = false; }};
  for (int retries = 0;; ++retries) {
    // Each pass searches afresh, so a record deleted after the last find is not read again.
    if (!LocateRecord(aKeyFields, aKeyValues, true, aOptions)) return false;
    try {
      // dsLocating is set only for this Resync; done clears it even when Resync throws.
      dsLocating = true;
      TOnExit done{[this] { dsLocating = false; }};
      Resync(rmExact | rmCenter);
      break;
    } catch (const EnxDatabaseError& e) {
      // Deleted between finding and reading: search again.
      if (e.ErrorCode() != nxeRecordDeleted || retries >= kLocateRetries) throw;
    }
  }
  DoAfterScroll();
  return true;
}

platform::TnxVariant TnxDataset::Lookup(std::u16string_view aKeyFields,
                                        const std::vector<platform::TnxVariant>& aKeyValues,
                                        std::u16string_view aResultFields) {
  CheckBiDirectional();
  platform::TnxVariant answer = platform::TnxVariant::Null();
  // A failed search, or an empty field list below, yields Null.
  if (!LocateRecord(aKeyFields, aKeyValues, false, dsLookupOptions)) return answer;
  const std::vector<TField*> fields = GetFieldList(aResultFields);
  if (fields.empty()) return answer;
  // LocateRecord left the found record in the spare buffer. Calculated fields are filled there
  // under dsCalcFields state before any value is read.
  TRecordBuffer spare = FBuffers[static_cast<size_t>(FRecordCount)];
  TDataSetTempState calc(*this, dsCalcFields);
  CalculateFields(spare);
  // One field yields its value directly; several yield a zero-based variant array in field-list
  // order.
  if (fields.size() == 1) return fields[0]->AsVariant();
  answer = platform::TnxVariant::VarArrayCreate({{0, static_cast<int32_t>(fields.size()) - 1}}, platform::varVariant);
  for (size_t i = 0; i < fields.size(); ++i) answer.PutElement({static_cast<int32_t>(i)}, fields[i]->AsVariant());
  return answer;
}

}  // namespace revurov
