/*
 * Keeps an auto-increment target field and the target table's counter in step while records are
 * mapped into a server cursor. BeforeFirstRecord seeds the running high value from the source
 * cursor's counter, MapField fills null target fields from it or raises it past larger filled
 * values, and BeforeCommit raises it to the source's current counter if that is larger. Each
 * change is pushed into the target through sbcAutoIncSetDirect, which acts only inside the target
 * cursor's active transaction.
 */
#include "fieldmap/auto_inc_mapper_engine.h"

#include <algorithm>
#include <cstring>

#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/table_descriptors.h"
#include "engine/sql_engine_classes.h"
#include "fieldmap/field_mapper_descriptor.h"

namespace revurov {

namespace {

TnxSqlAbstractCursor* AutoIncMapperEngineServerCursor(TnxAbstractCursor* aCursor) {
  auto* cursor = dynamic_cast<TnxSqlAbstractCursor*>(aCursor);
  // Both cursors must be server cursors, since only they offer the direct counter reads and writes
  // used below.
  if (!cursor)
    throw EnxFieldMapperEngineException(nxeInvalidParameter,
                                        u"The auto-increment field mapper works only between server cursors");
  return cursor;
}

}  // namespace

TnxFieldMapperEngineAutoInc::TnxFieldMapperEngineAutoInc(TnxFieldMapperDescriptor& aDescriptor,
                                                         TnxAbstractCursor* aSourceCursor,
                                                         TnxAbstractCursor* aTargetCursor)
    : fmeaApplyToNull(aDescriptor.ApplyDefault()) {
  fmeaTargetCursor = AutoIncMapperEngineServerCursor(aTargetCursor);
  // A source cursor is needed only when the descriptor names a source field; without one the
  // counter is never read from a source, and fmeaSourceCursor stays null.
  if (!aDescriptor.SourceName().empty()) fmeaSourceCursor = AutoIncMapperEngineServerCursor(aSourceCursor);
  fmeaTargetFieldsDescriptor = &fmeaTargetCursor->TableDescriptor()->FieldsDescriptor();
  fmeaTargetFieldNumber = fmeaTargetFieldsDescriptor->GetFieldFromName(aDescriptor.TargetName());
  // A negative field number means the target name is not in the target dictionary.
  if (fmeaTargetFieldNumber < 0)
    throw EnxFieldMapperEngineException(nxeInvalidFieldName,
                                        nxFieldNotInDictionaryText(aDescriptor.TargetName(), u"target"));
  fmeaTargetFieldOffset = fmeaTargetFieldsDescriptor->FieldDescriptor(fmeaTargetFieldNumber)->Offset();
}

void TnxFieldMapperEngineAutoInc::BeforeFirstRecord() {
  if (fmeaSourceCursor) fmeaHighAutoInc = fmeaSourceCursor->sbcAutoIncGet();
  fmeaTargetCursor->sbcAutoIncSetDirect(fmeaHighAutoInc);
}

void TnxFieldMapperEngineAutoInc::BeforeCommit() {
  // Takes the larger of the values mapped so far and the source's current counter. Example:
  // records that raised the high value to 100, with a source counter of 80, set the target counter
  // to 100, not 80.
  if (fmeaSourceCursor) fmeaHighAutoInc = std::max(fmeaHighAutoInc, fmeaSourceCursor->sbcAutoIncGet());
  fmeaTargetCursor->sbcAutoIncSetDirect(fmeaHighAutoInc);
}

uint32_t TnxFieldMapperEngineAutoInc::MapField(const uint8_t*, uint8_t* aTarget) {
  uint8_t* field = aTarget + fmeaTargetFieldOffset;
  // Example: with a high value of 41, a null target field gets 42, loses its null mark, and the
  // target counter becomes 42.
  if (fmeaTargetFieldsDescriptor->IsRecordFieldNullFast(fmeaTargetFieldNumber, aTarget)) {
    // Without ApplyDefault the null field stays null and the high value is unchanged.
    if (!fmeaApplyToNull) return 0;
    ++fmeaHighAutoInc;
    std::memcpy(field, &fmeaHighAutoInc, sizeof fmeaHighAutoInc);
    fmeaTargetFieldsDescriptor->SetRecordFieldNull(fmeaTargetFieldNumber, aTarget, false);
    fmeaTargetCursor->sbcAutoIncSetDirect(fmeaHighAutoInc);
    return 0;
  }
  // A filled field only raises the high value: 100 over a high of 42 makes both it and the counter
  // 100, while 7 leaves them as they are.
  uint32_t value;
  std::memcpy(&value, field, sizeof value);
  if (value > fmeaHighAutoInc) {
    fmeaHighAutoInc = value;
    fmeaTargetCursor->sbcAutoIncSetDirect(fmeaHighAutoInc);
  }
  return 0;
}

}  // namespace revurov
