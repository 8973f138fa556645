/*
 * Gives components a four-state life: Inactive, Unsupported, Stopped and Started. SetState moves
 * toward a target one step at a time. nxNextState picks the next state and nxStateTransition picks
 * the step to run (initialize, start, stop or deactivate). Linked components are asked first
 * through nxn_StateChanging and told afterwards through nxn_StateChanged. Linked state components
 * can follow each other's moves through DependencyStateChange and FollowsStateChange. Separate
 * run-time and design-time Active flags, a saved Active value from settings or configuration,
 * uptime and last-start-error statistics, and exception data are kept around that walk.
 */
#include "lowlevel/components/state_component.h"

#include "lowlevel/components/component_settings.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/exception_conversion.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format.h"

namespace revurov {

using platform::IInterface;
using platform::TGUID;
using platform::TInterfacePtr;

// Indexed [current][target], it gives the next state. From Inactive toward Started the next state
// is Stopped, and from Stopped it is Started, so a start takes two steps. The Unsupported row
// always answers Unsupported, so such a component never leaves that state.
const TnxState nxNextState[4][4] = {
    {nxsInactive, nxsUnsupported, nxsStopped, nxsStopped},
    {nxsUnsupported, nxsUnsupported, nxsUnsupported, nxsUnsupported},
    {nxsInactive, nxsInactive, nxsStopped, nxsStarted},
    {nxsStopped, nxsStopped, nxsStopped, nxsStarted},
};

// Indexed [old][next], it gives the step to run. Only neighbouring states have a real step, and
// Unsupported is reachable from Inactive with no step at all.
const TnxStateTransition nxStateTransition[4][4] = {
    {nxstNone, nxstNone, nxstInitializing, nxstInvalid},
    {nxstInvalid, nxstNone, nxstInvalid, nxstInvalid},
    {nxstDeactivating, nxstInvalid, nxstNone, nxstStarting},
    {nxstInvalid, nxstInvalid, nxstStopping, nxstNone},
};

// Upward means toward Started; FollowsStateChange uses this to decide the order in which linked
// components move.
bool nxTransitionIsUpward(TnxStateTransition aTransition) noexcept {
  return aTransition == nxstInitializing || aTransition == nxstStarting;
}

std::u16string_view nxStateName(int aState) noexcept {
  static constexpr std::u16string_view names[] = {u"Inactive", u"Unsupported", u"Stopped",
                                                  u"Started"};
  return aState >= 0 && aState < 4 ? names[aState] : std::u16string_view();
}

std::u16string_view nxStateTransitionName(int aTransition) noexcept {
  static constexpr std::u16string_view names[] = {u"None",     u"Initializing", u"Deactivating",
                                                  u"Starting", u"Stopping",     u"Invalid"};
  return aTransition >= 0 && aTransition < 6 ? names[aTransition] : std::u16string_view();
}

namespace {

// Replaceable clock in platform date-time units (days); null means the platform's Now. It feeds
// the start time and the uptime.
std::atomic<TnxNowFunction> gNow{nullptr};

double Now() {
  TnxNowFunction f = gNow.load(std::memory_order_relaxed);
  return f ? f() : platform::Now();
}

}  // namespace

void nxSetStateClock(TnxNowFunction aNow) noexcept { gNow.store(aNow); }

TnxStateComponent::TnxStateComponent(platform::TComponent* aOwner) : TnxLoggableComponent(aOwner) {}

// Any exception is swallowed because a destructor that throws would end the program.
TnxStateComponent::~TnxStateComponent() {
  // Only this class's steps can run here; Free deactivates while whole.
  try {
    SetActive(false);
  } catch (...) {
  }
}

// Deactivates before the base step notifies linked components of the destruction, so they still
// receive the state notifications while the links exist.
void TnxStateComponent::BeforeDestruction() {
  try {
    SetActive(false);
  } catch (...) {
    // Going away cannot be refused.
  }
  TnxLoggableComponent::BeforeDestruction();
}

const TnxComponentExceptionClass& TnxStateComponent::GetExceptionClass() const {
  return nxComponentExceptionClass<EnxStateComponentException>();
}

// Only state notifications with data from another state component are turned into
// DependencyStateChange; any other sender is left to the base handling alone.
void TnxStateComponent::DependentNotify(TnxComponent* aSender, TnxNotifyOp aOp, void* aData) {
  TnxLoggableComponent::DependentNotify(aSender, aOp, aData);
  if ((aOp == nxn_StateChanging || aOp == nxn_StateChanged) && aData) {
    if (auto* other = dynamic_cast<TnxStateComponent*>(aSender)) {
      const auto* d = static_cast<const TnxStateChangeData*>(aData);
      DependencyStateChange(other, aOp == nxn_StateChanging, d->OldState, d->NewState);
    }
  }
}

TInterfacePtr<IInterface> TnxStateComponent::GetComponentInfo() {
  return TInterfacePtr<IInterface>(
      static_cast<InxComponentInfo31000*>(nxCreate<TnxStateComponentInfo>(this)));
}

bool TnxStateComponentInfo::GetInterface(const TGUID& iid, void** obj) noexcept {
  return nxOfferInterface<InxStateComponentInfo31000>(this, iid, obj) ||
         TnxLoggableComponentInfo::GetInterface(iid, obj);
}

// Answers Inactive as the default when WithComponent does not run the lambda.
TnxState TnxStateComponentInfo::GetState() {
  return WithComponent(nxsInactive,
                       [](TnxComponent* c) { return static_cast<TnxStateComponent*>(c)->State(); });
}

// Disabling deactivates first; enabling only sets the flag and does not start anything.
void TnxStateComponent::SetEnabled(bool aValue) {
  if (aValue == scEnabled) return;
  if (!aValue) SetActive(false);
  scEnabled = aValue;
}

// A Stopped component counts as active; Inactive and Unsupported do not.
bool TnxStateComponent::GetActive() const {
  return scState == nxsStopped || scState == nxsStarted;
}

// Deactivation skips Unsupported because that state has no way out.
void TnxStateComponent::SetActive(bool aValue) {
  if (aValue)
    SetState(nxsStarted);
  else if (scState != nxsUnsupported)
    SetState(nxsInactive);
}

// While loading or designing, the value is only stored, for Loaded to apply later. Otherwise the
// flag ends up mirroring the real result, even when the attempt throws. Example: if a start is
// vetoed, the flag reads false afterwards.
void TnxStateComponent::SetActiveRuntime(bool aValue) {
  scActiveRuntime = aValue;
  if (IsLoading() || IsDesigning()) return;
  try {
    SetActive(aValue);
  } catch (...) {
    scActiveRuntime = GetActive();
    throw;
  }
  scActiveRuntime = GetActive();
}

// Same as SetActiveRuntime, but the value is applied only while designing.
void TnxStateComponent::SetActiveDesigntime(bool aValue) {
  scActiveDesigntime = aValue;
  if (IsLoading() || !IsDesigning()) return;
  try {
    SetActive(aValue);
  } catch (...) {
    scActiveDesigntime = GetActive();
    throw;
  }
  scActiveDesigntime = GetActive();
}

// Design-time failures are shown and swallowed so a form still loads; run-time failures propagate
// to the loader.
void TnxStateComponent::Loaded() {
  TnxLoggableComponent::Loaded();
  if (GetActive()) return;
  if (IsDesigning()) {
    try {
      SetActive(scActiveDesigntime);
    } catch (const std::exception& e) {
      platform::ApplicationShowException(e);
    }
  } else {
    SetActive(scActiveRuntime);
  }
}

// Uses the enum order: Inactive and Unsupported both pass. While designing or updating, the
// component is deactivated instead of raising an error.
void TnxStateComponent::CheckInactive() {
  if (scState <= nxsUnsupported) return;
  if (IsDesigning() || IsUpdating())
    SetActive(false);
  else
    RaiseError(u"This component must be inactive when performing this operation.");
}

void TnxStateComponent::CheckInactiveOrStopped() {
  if (scState != nxsStarted) return;
  if (IsDesigning() || IsUpdating())
    SetState(nxsStopped);
  else
    RaiseError(u"This component must be inactive or stopped when performing this operation.");
}

// After an attempted start in design or update mode, the state is checked again, because a veto or
// a disabled component leaves it short of Started.
void TnxStateComponent::CheckStarted() {
  if (scState != nxsStarted && (IsDesigning() || IsUpdating())) SetActive(true);
  if (scState != nxsStarted)
    RaiseError(u"This component must be started when performing this operation.");
}

// Only a saved true does anything; a saved false or an absent value leaves the state alone. The
// value is cleared so it applies once.
void TnxStateComponent::SwitchToSavedActive() {
  if (scSavedActive != 0) SetActive(scSavedActive != 0);
  scSavedActive = 0;
}

// With this answer, FollowsStateChange never lets this component follow another one.
bool TnxStateComponent::IsDependentOn(TnxStateComponent*) const { return false; }

// Invalid raises and does not fall through. A failed DoInitialize is undone with DoDeactivate, and
// a failed DoStart with DoStop, before the error is rethrown.
void TnxStateComponent::RunStep(TnxStateTransition aTransition) {
  switch (aTransition) {
    case nxstNone:
      break;
    case nxstDeactivating:
      DoDeactivate();
      break;
    case nxstStopping:
      DoStop();
      break;
    case nxstInvalid:
      RaiseError(u"Invalid state transition.");
    case nxstInitializing:
    case nxstStarting:
      if (!scEnabled) RaiseError(u"The Component is disabled.");
      if (aTransition == nxstInitializing) {
        try {
          DoInitialize();
        } catch (...) {
          DoDeactivate();
          throw;
        }
      } else {
        try {
          DoStart();
        } catch (...) {
          DoStop();
          throw;
        }
      }
      break;
  }
}

// Each loop pass publishes its step and then restores the previous transition. That previous value
// is None, or the outer step when SetState is reentered from StepFailed or DependencyStateChange,
// so OnStateTransChanged always sees both ends of a step.
void TnxStateComponent::SetState(TnxState aTarget) {
  if (aTarget == nxsStarted && scState != aTarget) scLastStartError.clear();
  while (scState != aTarget) {
    const TnxState old = scState;
    const TnxState next = nxNextState[old][aTarget];
    const TnxStateTransition saved = scStateTransition;
    const TnxStateTransition transition = nxStateTransition[old][next];
    scStateTransition = transition;
    DoStateTransChanged();
    auto restore = [&] {
      scStateTransition = saved;
      DoStateTransChanged();
    };
    bool vetoed = false;
    try {
      try {
        // An unsupported component never moves; a veto ends the walk quietly.
        if (next == old || !AllowStateChange(old, next)) {
          vetoed = true;
        } else {
          RunStep(transition);
          scState = next;
          DoStateChanged(old, next);
          if (next == nxsStopped) StateStopped();
          if (next == nxsStarted) StateStarted();
        }
      } catch (...) {
        restore();
        throw;
      }
      restore();
      if (vetoed) return;
    } catch (const platform::Exception& e) {
      if (aTarget == nxsInactive) {
        // Deactivation always completes.
        scState = next;
        continue;
      }
      StepFailed(e, old, next, aTarget);
      throw;
    } catch (...) {
      if (aTarget == nxsInactive) {
        scState = next;
        continue;
      }
      throw;
    }
  }
}

// Records the message only when starting was the goal. The forced deactivation swallows its own
// errors so that the caller sees the first failure.
void TnxStateComponent::StepFailed(const platform::Exception& aError, TnxState aOld,
                                   TnxState aNext, TnxState aTarget) {
  if (aTarget == nxsStarted) scLastStartError = aError.Message();
  // Converted with this component, so that the thread's last-converted slot
  // holds the code, text and this component's description.
  const uint32_t code = nxConvertException(aError, nullptr, this);
  lcLog(u"Error while changing state (%s -> %s): %s: %s",
        {nxStateName(aOld), nxStateName(aNext), aError.ClassName(), aError.Message()}, code,
        lpError, u"default", 0, 0x0FFFFFFF);
  try {
    SetState(nxsInactive);
  } catch (...) {
  }
}

// A linked component vetoes only by throwing EnxAbortStateChange; any other exception escapes and
// fails the step inside SetState.
bool TnxStateComponent::AllowStateChange(TnxState aOld, TnxState aNext) {
  TnxStateChangeData data{aOld, aNext};
  try {
    NotifyDependents(nxn_StateChanging, &data);
  } catch (const EnxAbortStateChange&) {
    return false;
  }
  return true;
}

// The Active flag for the current mode is true only for Started. The start time is set on entering
// Started and reset to 0 on any other move, which restarts uptime.
void TnxStateComponent::DoStateChanged(TnxState aOld, TnxState aNew) {
  if (IsDesigning())
    scActiveDesigntime = aNew == nxsStarted;
  else
    scActiveRuntime = aNew == nxsStarted;
  TnxStateChangeData data{aOld, aNew};
  NotifyDependents(nxn_StateChanged, &data);
  if (OnStateChanged) OnStateChanged(this);
  scStartTime = aOld != aNew && aNew == nxsStarted ? Now() : 0;
}

void TnxStateComponent::DoStateTransChanged() {
  if (OnStateTransChanged) OnStateTransChanged(this, scStateTransition);
}

// Ignored while this component is itself mid-step, which stops components from following each
// other in a loop, and for steps that are None or Invalid.
void TnxStateComponent::DependencyStateChange(TnxStateComponent* aOther, bool aChanging,
                                              TnxState aOtherOld, TnxState aOtherNew) {
  if (scStateTransition != nxstNone) return;
  if (aOtherOld > nxsStarted || aOtherNew > nxsStarted) return;
  const TnxStateTransition t = nxStateTransition[aOtherOld][aOtherNew];
  if (t == nxstNone || t == nxstInvalid) return;
  if (FollowsStateChange(aOther, aChanging, t, aOtherNew)) SetState(aOtherNew);
}

// Follows only before the other moves. On the way up, this moves first when the other depends on
// it; on the way down, this moves first when it depends on the other. Example: with this Inactive
// and target Started, its own step is Initializing, which is upward.
bool TnxStateComponent::FollowsStateChange(TnxStateComponent* aOther, bool aChanging,
                                           TnxStateTransition aTransition, TnxState aTarget) {
  if (!aChanging) return false;
  const TnxStateTransition mine = nxStateTransition[scState][nxNextState[scState][aTarget]];
  if (nxTransitionIsUpward(aTransition))
    return nxTransitionIsUpward(mine) && aOther->IsDependentOn(this);
  return !nxTransitionIsUpward(mine) && IsDependentOn(aOther);
}

// This class's part, after the parent's: version 1, then EventLogEnabled, then Active, in the
// order LoadSettingsFromStream reads them.
void TnxStateComponent::SaveSettingsToStream(TnxWriter& aWriter) {
  TnxLoggableComponent::SaveSettingsToStream(aWriter);
  aWriter.WriteInteger(int32_t{1});
  aWriter.WriteBoolean(GetEventLogEnabled());
  aWriter.WriteBoolean(GetActive());
}

void TnxStateComponent::LoadSettingsFromStream(TnxReader& aReader) {
  TnxLoggableComponent::LoadSettingsFromStream(aReader);
  if (aReader.ReadInteger() != 1) RaiseError(nxeIncompatibleStream);
  SetEventLogEnabled(aReader.ReadBoolean());
  // Applied later, by SwitchToSavedActive.
  scSavedActive = aReader.ReadBoolean() ? 1 : 0;
}

// Own captions go before the parent's, matching GetStatsValues, so captions and values line up by
// index.
void TnxStateComponent::GetStatsCaptions(platform::TStringList& aList) const {
  if (StatsIncludeUptime()) aList.Add(u"Uptime");
  if (StatsIncludeLastStartError()) aList.Add(u"Last Start Error");
  TnxLoggableComponent::GetStatsCaptions(aList);
}

void TnxStateComponent::GetStatsValues(platform::TStringList& aList) const {
  if (StatsIncludeUptime()) {
    std::u16string uptime;
    if (scStartTime != 0) {
      const double span = Now() - scStartTime;
      // Whole seconds, so that 23:59:59.9 never shows as 24:00:00.
      const int64_t secs = span > 0 ? static_cast<int64_t>(span * 86400.0 + 1e-6) : 0;
      uptime = platform::Format(u"%d.%.2d:%.2d:%.2d", {secs / 86400, secs / 3600 % 24,
                                                       secs / 60 % 60, secs % 60});
    }
    aList.Add(uptime);
  }
  if (StatsIncludeLastStartError()) aList.Add(scLastStartError);
  TnxLoggableComponent::GetStatsValues(aList);
}

// Adds the state and transition names after the parent's data; values outside the name tables give
// empty strings.
void TnxStateComponent::GetExceptionData(InxExceptionDataContainer& aContainer, bool aFlag) {
  TnxLoggableComponent::GetExceptionData(aContainer, aFlag);
  aContainer.AddString(u"State", std::u16string(nxStateName(scState)));
  aContainer.AddString(u"StateTransition", std::u16string(nxStateTransitionName(scStateTransition)));
}

// Offers Active and EventLogEnabled as boolean settings with default "false", each with a property
// name equal to the setting name.
void TnxStateComponent::GetConfigSettings(TnxBaseSettings& aSettings) {
  TnxLoggableComponent::GetConfigSettings(aSettings);
  for (const char16_t* name : {u"Active", u"EventLogEnabled"})
    aSettings.AddSetting(
        std::make_unique<TnxBaseSetting>(name, nxstBoolean, platform::TnxVariant::FromString(u"false"), name));
}

// Active is not applied here; it only goes into scSavedActive, for SwitchToSavedActive.
void TnxStateComponent::LoadConfig(TnxBaseComponentConfiguration& aConfig) {
  TnxLoggableComponent::LoadConfig(aConfig);
  // A store without the value answers the default; one that answers nothing
  // at all (unassigned) leaves the current value.
  const platform::TnxVariant logEnabled =
      aConfig.GetValue(u"EventLogEnabled", platform::TnxVariant::FromBoolean(GetEventLogEnabled()));
  if (!logEnabled.IsEmpty()) SetEventLogEnabled(logEnabled.AsBoolean());
  const platform::TnxVariant active =
      aConfig.GetValue(u"Active", platform::TnxVariant::FromBoolean(scSavedActive != 0));
  if (!active.IsEmpty()) scSavedActive = active.AsBoolean() ? 1 : 0;
}

// GetActive is what is saved, so a Stopped component is stored as Active true.
void TnxStateComponent::SaveConfig(TnxBaseComponentConfiguration& aConfig) {
  TnxLoggableComponent::SaveConfig(aConfig);
  aConfig.SetValue(u"EventLogEnabled", platform::TnxVariant::FromBoolean(GetEventLogEnabled()));
  aConfig.SetValue(u"Active", platform::TnxVariant::FromBoolean(GetActive()));
}

}  // namespace revurov
